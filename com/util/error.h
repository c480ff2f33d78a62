// The error result used across the tree: an error text, or nothing on success.
#pragma once

#include <optional>
#include <string>

namespace com::util {

// Error text; nullopt means success.
using Err = std::optional<std::string>;

}  // namespace com::util
