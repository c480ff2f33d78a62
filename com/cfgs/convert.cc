#include "com/cfgs/convert.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace com::cfgs {

namespace {
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
}  // namespace

NumResult detail::ParseInt64Slow(std::string_view s, int64_t& out) {
  out = 0;
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!allDigits(s)) return NumResult::Syntax;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  constexpr uint64_t maxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (ec == std::errc::result_out_of_range || mag > maxPos + (neg ? 1 : 0)) {
    out = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return NumResult::Range;
  }
  (void)p;
  out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return NumResult::Ok;
}

NumResult detail::ParseUint64Slow(std::string_view s, uint64_t& out, uint64_t max) {
  out = 0;
  if (!allDigits(s)) return NumResult::Syntax;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  (void)p;
  if (ec == std::errc::result_out_of_range || out > max) {
    out = max;
    return NumResult::Range;
  }
  return NumResult::Ok;
}

namespace {
// from_chars takes no leading '+'; strip one when a digit, dot or letter follows.
std::string_view dropPlus(std::string_view s, bool& neg) {
  neg = false;
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return {};  // "+-1" is no number
  } else if (!s.empty() && s.front() == '-') {
    neg = true;
  }
  return s;
}
}  // namespace

namespace {
// Reads the whole of `s` (after one leading '+') into `out`. Syntax for anything else, with `out`
// 0; out of range is left for the caller, with `neg` telling the sign.
template <class T>
std::optional<NumResult> readFloat(std::string_view& s, T& out, bool& neg) {
  out = 0;
  neg = false;
  s = dropPlus(s, neg);
  if (s.empty()) return NumResult::Syntax;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  if (ec == std::errc::invalid_argument || p != s.data() + s.size()) {
    out = 0;
    return NumResult::Syntax;
  }
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  return NumResult::Ok;
}
}  // namespace

NumResult detail::ParseFloat64Slow(std::string_view s, double& out) {
  bool neg = false;
  if (auto r = readFloat(s, out, neg)) return *r;
  // Too small rounds to zero without complaint; too large is a range error at +-inf.
  size_t e = s.find_first_of("eE");
  bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
  if (tiny) {
    out = neg ? -0.0 : 0.0;
    return NumResult::Ok;
  }
  out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  return NumResult::Range;
}

NumResult detail::ParseFloat32Slow(std::string_view s, float& out) {
  bool neg = false;
  if (auto r = readFloat(s, out, neg)) return *r;
  // Out of a float's range: read as a double, then narrowed once.
  double d = 0;
  NumResult r = ParseFloat64Slow(s, d);
  out = NarrowFloat(d);
  if (r != NumResult::Ok) return r;
  return std::isinf(out) ? NumResult::Range : NumResult::Ok;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

}  // namespace com::cfgs
