// Durations as log lines show them.
#pragma once

#include <chrono>
#include <string>

namespace com::util {

// Any task. The shortest exact text of `d` in the largest fitting unit: "0s", "150ns", "1.5µs",
// "1.503123ms", "2.000123s"; from a minute on, whole minutes and hours lead: "1m30s", "1h0m0s".
// Fractions keep every digit that is not a trailing zero; a negative duration starts with "-".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace com::util
