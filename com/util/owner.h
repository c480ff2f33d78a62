// "Who may call this", checked as the code runs.
//
// Most state here belongs to one task: a session's loop, the role manager, a database runner, a bus
// connection's io thread. A function meant for one task says so in its comment and, in debug and
// sanitizer builds (GAME_OWNER_CHECKS), checks it with ASSERT_ON_TASK; a function that must not run
// on a task (it waits for that task) checks with ASSERT_NOT_ON_TASK. A failed check prints what was
// expected, where, and the stack, then aborts. In other builds the checks cost nothing.
//
// A task is named by an address, usually the object it owns. Each task marks where it runs with a
// TaskScope: a thread that is one task (a runner, an io thread) for its whole run; a task that moves
// between threads (a session's loop, run by whichever pool worker or library callback resumes it)
// for each stretch it runs.
#pragma once

namespace com::util {

#if defined(GAME_OWNER_CHECKS)
inline constexpr bool kOwnerChecks = true;
#else
inline constexpr bool kOwnerChecks = false;
#endif

// The task the calling thread runs now; nullptr outside every TaskScope. Any task.
const void* CurrentTask();

// Makes `task` the calling thread's current task for the scope's life, then restores the one
// before (scopes nest). The thread that made it destroys it.
class TaskScope {
 public:
  explicit TaskScope(const void* task);
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  const void* prev_;
};

// Reports a failed ownership check and aborts. `expected` names the task the code needed.
[[noreturn]] void OwnerCheckFailed(const char* expected, const char* file, int line);

}  // namespace com::util

#if defined(GAME_OWNER_CHECKS)
// Aborts unless the calling thread runs `task` now. `name` says which task, for the report.
#define ASSERT_ON_TASK(task, name)                                \
  ((::com::util::CurrentTask() == static_cast<const void*>(task)) \
       ? (void)0                                                  \
       : ::com::util::OwnerCheckFailed("on " name, __FILE__, __LINE__))
// Aborts when the calling thread runs `task` now (code that waits for that task).
#define ASSERT_NOT_ON_TASK(task, name)                            \
  ((::com::util::CurrentTask() != static_cast<const void*>(task)) \
       ? (void)0                                                  \
       : ::com::util::OwnerCheckFailed("not on " name, __FILE__, __LINE__))
// Aborts unless `cond` holds; for checks that need more than one comparison.
#define ASSERT_OWNER(cond, name) ((cond) ? (void)0 : ::com::util::OwnerCheckFailed(name, __FILE__, __LINE__))
#else
#define ASSERT_ON_TASK(task, name) ((void)0)
#define ASSERT_NOT_ON_TASK(task, name) ((void)0)
#define ASSERT_OWNER(cond, name) ((void)0)
#endif
