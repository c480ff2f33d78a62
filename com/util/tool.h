#pragma once

namespace com::util {

// True for a field separator of the configuration text format: horizontal tab or space.
constexpr bool IsFieldSeparator(char32_t c) { return c == U'\t' || c == U' '; }

}  // namespace com::util
