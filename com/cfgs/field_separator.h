// The field separator of the configuration text format.
#pragma once

namespace com::cfgs {

// True for a field separator of the configuration text format: horizontal tab or space.
constexpr bool IsFieldSeparator(char32_t c) { return c == U'\t' || c == U' '; }

}  // namespace com::cfgs
