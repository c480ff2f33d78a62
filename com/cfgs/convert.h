// Text to number conversions used by the configuration formats. They follow the rules the manage
// server's tools write by: decimal only, optional sign where a sign makes sense, no spaces.
//
// Tables are mostly short plain numbers ("123", "-5", "12.75"), so those are read inline here;
// anything longer or unusual (exponents, "inf", many digits, out of range) takes the general
// conversion in convert.cc. Both give the same result for every text.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace com::cfgs {

enum class NumResult { Ok, Syntax, Range };

namespace detail {
// The general conversions, for the texts the inline readers below leave alone.
NumResult ParseInt64Slow(std::string_view s, int64_t& out);
NumResult ParseUint64Slow(std::string_view s, uint64_t& out, uint64_t max);
NumResult ParseFloat64Slow(std::string_view s, double& out);
NumResult ParseFloat32Slow(std::string_view s, float& out);

// Reads 1..19 decimal digits (no overflow possible) into `v`. -1: a byte is not a digit; 0: the
// length is outside 1..19; 1: read.
[[gnu::always_inline]] inline int ShortDigits(std::string_view s, uint64_t& v) {
  if (s.empty() || s.size() > 19) return 0;
  uint64_t x = 0;
  for (char c : s) {
    auto d = static_cast<unsigned>(static_cast<unsigned char>(c) - '0');
    if (d > 9) return -1;
    x = x * 10 + d;
  }
  v = x;
  return 1;
}

// A plain decimal: optional sign, digits, optionally "." and more digits, at most 19 digits in
// all. Gives the digits as one integer and the number of them after the point; false for any
// other text.
[[gnu::always_inline]] inline bool PlainDecimal(std::string_view s, bool& neg, uint64_t& mant, int& scale) {
  const char* p = s.data();
  const char* const e = p + s.size();
  neg = false;
  if (p < e && (*p == '+' || *p == '-')) {
    neg = *p == '-';
    ++p;
  }
  const char* const start = p;
  uint64_t m = 0;
  while (p < e && static_cast<unsigned>(static_cast<unsigned char>(*p) - '0') <= 9)
    m = m * 10 + static_cast<unsigned>(*p++ - '0');
  const long whole = p - start;
  long frac = 0;
  if (p < e && *p == '.') {
    const char* const f = ++p;
    while (p < e && static_cast<unsigned>(static_cast<unsigned char>(*p) - '0') <= 9)
      m = m * 10 + static_cast<unsigned>(*p++ - '0');
    frac = p - f;
    if (frac == 0) return false;
  }
  if (p != e || whole == 0 || whole + frac > 19) return false;
  mant = m;
  scale = static_cast<int>(frac);
  return true;
}

// Powers of ten that doubles (up to 1e22) and floats (up to 1e10) hold exactly.
inline constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
inline constexpr float kPow10f[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
}  // namespace detail

// A decimal integer with optional sign. On Range, `out` holds the nearest 64-bit limit; on
// Syntax it is 0. Any task; never waits.
[[gnu::always_inline]] inline NumResult ParseInt64(std::string_view s, int64_t& out) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  uint64_t v = 0;
  if (digits.size() <= 18) {  // 18 digits always fit
    int r = detail::ShortDigits(digits, v);
    if (r < 0 || digits.empty()) {
      out = 0;
      return NumResult::Syntax;
    }
    out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return NumResult::Ok;
  }
  return detail::ParseInt64Slow(s, out);
}

// Unsigned decimal digits (no sign) up to `max`. On Range `out` holds `max`. Any task; never waits.
[[gnu::always_inline]] inline NumResult ParseUint64(std::string_view s, uint64_t& out, uint64_t max = UINT64_MAX) {
  uint64_t v = 0;
  switch (detail::ShortDigits(s, v)) {
    case 1:
      if (v > max) {
        out = max;
        return NumResult::Range;
      }
      out = v;
      return NumResult::Ok;
    case -1:
      out = 0;
      return NumResult::Syntax;
    default:
      return detail::ParseUint64Slow(s, out, max);
  }
}

// A decimal floating-point number (optional sign, exponent, "inf", "nan") at double precision.
// On Range `out` holds +-inf for an overflow. Any task; never waits.
[[gnu::always_inline]] inline NumResult ParseFloat64(std::string_view s, double& out) {
  bool neg = false;
  uint64_t m = 0;
  int scale = 0;
  // Both operands exact, so the one rounding of the division is the correctly rounded value.
  if (detail::PlainDecimal(s, neg, m, scale) && m <= (uint64_t{1} << 53)) {
    double d = static_cast<double>(m) / detail::kPow10[scale];
    out = neg ? -d : d;
    return NumResult::Ok;
  }
  return detail::ParseFloat64Slow(s, out);
}

// The same rounded once to single precision. Any task; never waits.
[[gnu::always_inline]] inline NumResult ParseFloat32(std::string_view s, float& out) {
  bool neg = false;
  uint64_t m = 0;
  int scale = 0;
  if (detail::PlainDecimal(s, neg, m, scale) && m <= (uint64_t{1} << 24) && scale <= 10) {
    float f = static_cast<float>(m) / detail::kPow10f[scale];
    out = neg ? -f : f;
    return NumResult::Ok;
  }
  return detail::ParseFloat32Slow(s, out);
}

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False"; anything
// else is nullopt. Any task; never waits.
std::optional<bool> ParseBool(std::string_view s);

// A double narrowed to float without undefined behaviour: beyond the float range it becomes inf.
// Any task; never waits.
[[gnu::always_inline]] inline float NarrowFloat(double d) {
  // Round to nearest: past the largest float by less than half its spacing (2^103) still gives it.
  constexpr double maxF = std::numeric_limits<float>::max();
  constexpr double limit = maxF + 0x1p103;
  if (d > maxF || d < -maxF) {
    if (d >= limit) return std::numeric_limits<float>::infinity();
    if (d <= -limit) return -std::numeric_limits<float>::infinity();
    return d > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  }
  return static_cast<float>(d);  // NaN passes through here too
}

}  // namespace com::cfgs
