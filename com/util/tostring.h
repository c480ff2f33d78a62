// Scalar values as the text used for configuration keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace com::util {

std::string ToString(bool v);
// Shortest text that reads back as the same double, never with an exponent (1.5, 100, 0.001).
std::string ToString(double v);
// Widened to double first: ToString(0.1f) is "0.10000000149011612".
std::string ToString(float v);
std::string ToString(std::string_view v);
inline std::string ToString(const std::string& v) { return v; }
inline std::string ToString(const char* v) { return v ? std::string(v) : std::string(); }

template <class T>
std::string ToString(const T& v) {
  if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else {
    return {};  // unsupported kinds give empty text
  }
}

}  // namespace com::util
