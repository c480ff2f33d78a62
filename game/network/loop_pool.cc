#include "game/network/loop_pool.h"

#include <pthread.h>

#include <algorithm>

namespace game::network {

Workers::Workers(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { loop(); });
    pthread_setname_np(threads_.back().native_handle(), "session-loop");
  }
}

void Workers::Post(Runnable* job) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // Only the first job of a burst wakes a worker; each worker that takes a job and leaves more
    // behind wakes the next. So the tick reaching every session at once costs a few wake-ups, not
    // one per session, and no job waits while a worker is idle.
    wake = jobs_.empty() && idle_ > 0;
    jobs_.push_back(job);
  }
  if (wake) cv_.notify_one();
}

void Workers::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (jobs_.empty()) {
      ++idle_;
      cv_.wait(lock);
      --idle_;
    }
    Runnable* job = jobs_.front();
    jobs_.pop_front();
    const bool more = !jobs_.empty() && idle_ > 0;
    lock.unlock();
    if (more) cv_.notify_one();
    job->Run();
    lock.lock();
  }
}

Workers& LoopPool() {
  // Never destroyed: jobs may still be queued when the process exits.
  static Workers* pool = new Workers(std::max<size_t>(4, 2 * std::max(1u, std::thread::hardware_concurrency())));
  return *pool;
}

}  // namespace game::network
