// The worker pool that runs the sessions' handling loops: a session is a serial job posted here
// whenever it has work, so thousands of sessions share a few threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace game::network {

// A job the pool runs. The poster guarantees a job is queued at most once at a time.
class Runnable {
 public:
  virtual void Run() = 0;

 protected:
  ~Runnable() = default;
};

class Workers {
 public:
  // Starts `threads` workers.
  explicit Workers(size_t threads);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Queues `job` to run on some worker. Any task; never waits on a job.
  void Post(Runnable* job);

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Runnable*> jobs_;
  size_t idle_ = 0;  // workers waiting for a job

  std::vector<std::thread> threads_;
};

// The process-wide pool of session loops: max(4, 2 x cores) threads, started on first use, never
// stopped. Any task.
Workers& LoopPool();

}  // namespace game::network
