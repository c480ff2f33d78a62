// Test support: a function as an SQL task, and waits for the default queues to run what was
// posted before.
#pragma once

#include <functional>
#include <latch>
#include <memory>
#include <utility>

#include "com/database/db/db.h"

namespace com::database::db::testing {

class FnTask : public IDBTask {
 public:
  explicit FnTask(std::function<void(Conn&)> f) : f_(std::move(f)) {}
  void Run(Conn& c) override { f_(c); }

 private:
  std::function<void(Conn&)> f_;
};

inline std::unique_ptr<IDBTask> Task(std::function<void(Conn&)> f) { return std::make_unique<FnTask>(std::move(f)); }

// Return once every read (write) task posted before on the default queues has run.
inline void ReadBarrier() {
  std::latch done(1);
  Read(Task([&](Conn&) { done.count_down(); }));
  done.wait();
}
inline void WriteBarrier() {
  std::latch done(1);
  Write(Task([&](Conn&) { done.count_down(); }));
  done.wait();
}

}  // namespace com::database::db::testing
