#include "com/util/tostring.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace com::util {

// Any task.
std::string ToString(bool v) { return v ? "true" : "false"; }

// Any task. The shortest round-trip digits come from to_chars in scientific form; they are then
// written out in plain decimal, so 1e21 gives "1000000000000000000000" and 1e-7 "0.0000001".
std::string ToString(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";

  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // [-]d[.ddd]e(+|-)XX

  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());

  std::string digits;  // significant digits, the decimal point sits after the first
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  int pointAt = 1 + exp;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  if (pointAt <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-pointAt), '0');
    out += digits;
  } else if (pointAt >= n) {
    out += digits;
    out.append(static_cast<size_t>(pointAt - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(pointAt));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(pointAt), std::string::npos);
  }
  return out;
}

// Any task.
std::string ToString(float v) { return ToString(static_cast<double>(v)); }

// Any task.
std::string ToString(std::string_view v) { return std::string(v); }

}  // namespace com::util
