// A one-shot outcome that one task sets and another waits for: "this write is durable" or "it
// failed". The first Set wins; later ones change nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace com::util {

class Completion {
 public:
  // Records the outcome once; wakes every waiter. Any task; never waits.
  void Set(bool ok) {
    {
      std::lock_guard lk(mu_);
      if (result_) return;
      result_ = ok;
    }
    cv_.notify_all();
  }

  // The outcome, or nullopt when none came within `d`. Any task.
  template <class Rep, class Period>
  std::optional<bool> WaitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return result_.has_value(); });
    return result_;
  }

  // The outcome so far. Any task; never waits.
  std::optional<bool> Peek() const {
    std::lock_guard lk(mu_);
    return result_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> result_;
};

}  // namespace com::util
