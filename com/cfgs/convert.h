// Text to number conversions used by the configuration formats. They follow the rules the manage
// server's tools write by: decimal only, optional sign where a sign makes sense, no spaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace com::cfgs {

enum class NumResult { Ok, Syntax, Range };

// A decimal integer with optional sign. On Range, `out` holds the nearest 64-bit limit; on
// Syntax it is 0. Any task; never waits.
NumResult ParseInt64(std::string_view s, int64_t& out);

// Unsigned decimal digits (no sign) up to `max`. On Range `out` holds `max`. Any task; never waits.
NumResult ParseUint64(std::string_view s, uint64_t& out, uint64_t max = UINT64_MAX);

// A decimal floating-point number (optional sign, exponent, "inf", "nan") at double precision.
// On Range `out` holds +-inf for an overflow. Any task; never waits.
NumResult ParseFloat64(std::string_view s, double& out);

// The same rounded once to single precision. Any task; never waits.
NumResult ParseFloat32(std::string_view s, float& out);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False"; anything
// else is nullopt. Any task; never waits.
std::optional<bool> ParseBool(std::string_view s);

// A double narrowed to float without undefined behaviour: beyond the float range it becomes inf.
float NarrowFloat(double d);

}  // namespace com::cfgs
