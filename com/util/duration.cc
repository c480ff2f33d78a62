#include "com/util/duration.h"

#include <cstdint>

namespace com::util {

namespace {

// `v` / 10^`digits` in decimal, with the fraction's trailing zeros (and a bare point) dropped.
std::string decimal(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  const uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string fracDigits = std::to_string(frac);
  fracDigits.insert(0, static_cast<size_t>(digits) - fracDigits.size(), '0');
  while (fracDigits.back() == '0') fracDigits.pop_back();
  return out + "." + fracDigits;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const std::string sign = n < 0 ? "-" : "";
  // The magnitude in unsigned arithmetic, so that the most negative value has one too.
  const uint64_t ns = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (ns < 1'000) return sign + std::to_string(ns) + "ns";
  if (ns < 1'000'000) return sign + decimal(ns, 3) + "µs";
  if (ns < 1'000'000'000) return sign + decimal(ns, 6) + "ms";
  constexpr uint64_t kNsPerMinute = 60'000'000'000;
  const uint64_t minutes = ns / kNsPerMinute;
  const std::string seconds = decimal(ns % kNsPerMinute, 9) + "s";
  if (minutes == 0) return sign + seconds;
  if (minutes < 60) return sign + std::to_string(minutes) + "m" + seconds;
  return sign + std::to_string(minutes / 60) + "h" + std::to_string(minutes % 60) + "m" + seconds;
}

}  // namespace com::util
