// Bounded first-in first-out queue and wait group used by the SQL runners.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace com::database::db {

// push waits while full, pop waits while empty, close wakes everyone: later pushes are refused and
// pop returns nullopt once the queue is empty. Any task.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : cap_(capacity) {}

  // Waits while the queue holds `capacity` items. False (item dropped) once closed.
  bool push(T item) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return closed_ || items_.size() < cap_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // Never waits. False when full or closed.
  bool try_push(T item) {
    std::lock_guard lk(mu_);
    if (closed_ || items_.size() >= cap_) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // Waits while empty; nullopt when closed and drained.
  std::optional<T> pop() {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Counter of unfinished work; Wait returns when it is zero. Any task.
class WaitGroup {
 public:
  void Add(long n) {
    std::lock_guard lk(mu_);
    n_ += n;
    if (n_ <= 0) zero_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lk(mu_);
    zero_.wait(lk, [&] { return n_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  long n_ = 0;
};

}  // namespace com::database::db
