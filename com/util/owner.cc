/*
 * Tracks each thread's current task in a thread-local pointer that TaskScope sets and restores,
 * and aborts with a report when an ownership check fails.
 */
#include "com/util/owner.h"

#include <cstdio>
#include <cstdlib>

#include "com/log/log.h"
#include "com/util/stack.h"

namespace com::util {

namespace {
thread_local const void* tCurrent = nullptr;
}  // namespace

const void* CurrentTask() { return tCurrent; }

TaskScope::TaskScope(const void* task) : prev_(tCurrent) { tCurrent = task; }

TaskScope::~TaskScope() { tCurrent = prev_; }

void OwnerCheckFailed(const char* expected, const char* file, int line) {
  com::log::Errorf("ownership check failed at {}:{}: must run {} (current task {})", file, line, expected, tCurrent);
  LogStack();
  // abort runs no exit handlers, so the log is flushed first.
  com::log::Flush();
  std::fprintf(stderr, "ownership check failed at %s:%d: must run %s\n", file, line, expected);
  std::abort();
}

}  // namespace com::util
