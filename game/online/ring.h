// A bounded FIFO that allocates only as far as it fills: a session's queues are mostly empty, and
// thousands of sessions each hold three.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace game::online {

// Not synchronised: the owner locks.
template <class T>
class Ring {
 public:
  explicit Ring(size_t cap = 0) : cap_(cap) {}

  size_t size() const { return n_; }
  size_t cap() const { return cap_; }
  bool empty() const { return n_ == 0; }
  bool full() const { return n_ >= cap_; }

  // False (and `v` untouched) when full.
  bool push(T&& v) {
    if (full()) return false;
    if (n_ == buf_.size()) grow();
    buf_[(head_ + n_) % buf_.size()] = std::move(v);
    ++n_;
    return true;
  }

  // Precondition: !empty().
  T pop() {
    T v = std::move(buf_[head_]);
    buf_[head_] = T();
    head_ = (head_ + 1) % buf_.size();
    --n_;
    return v;
  }

  // Drops everything and the storage.
  void clear() {
    std::vector<T>().swap(buf_);
    head_ = n_ = 0;
  }

 private:
  void grow() {
    size_t next = std::min(cap_, std::max<size_t>(4, buf_.size() * 2));
    std::vector<T> bigger(next);
    for (size_t i = 0; i < n_; ++i) bigger[i] = std::move(buf_[(head_ + i) % buf_.size()]);
    buf_.swap(bigger);
    head_ = 0;
  }

  size_t cap_;
  std::vector<T> buf_;
  size_t head_ = 0;
  size_t n_ = 0;
};

}  // namespace game::online
