#pragma once

namespace com::util {

// Logs the calling thread's stack at error level, innermost first, one entry per frame:
// "frame <depth>:[func:<demangled name>,file:<path>,line:<n>]\n". Depth 0 is LogStack itself.
void LogStack();

}  // namespace com::util
