// Whole-file reads with the error text the logs use.
#pragma once

#include <optional>
#include <string>

namespace com::util {

// Reads a whole file; nullopt and `err` set when it cannot be read.
std::optional<std::string> ReadFile(const std::string& fileName, std::string* err);

}  // namespace com::util
