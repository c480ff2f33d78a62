// Requests of one kind gathered into one task of a runner's queue.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com/database/db/db.h"

namespace com::database::db {

// A request made while a batch task already waits in the queue joins that task, so a burst takes
// one slot of the queue (whose 1,000 slots would otherwise refuse most of a burst of a few thousand
// players) and the task sees the whole burst, to read it with a few queries. Under light load a
// batch holds one request and costs what a task of its own would.
template <class Request>
class Batch {
 public:
  // Runs a batch on the runner, in the order the requests were added.
  using RunFn = std::function<void(Conn&, std::vector<Request>&)>;
  // Queues a task on a runner; false when it was not queued.
  using PostFn = std::function<bool(std::unique_ptr<IDBTask>)>;

  // At most `mostWaiting` requests wait at a time.
  Batch(RunFn run, PostFn post, size_t mostWaiting) : state_(std::make_shared<State>()) {
    state_->run = std::move(run);
    state_->post = std::move(post);
    state_->mostWaiting = mostWaiting;
  }

  // Adds `r`, queuing a batch task when none waits. False, with `r` dropped, when mostWaiting
  // requests wait already or the queue refused the task. One task adds (the batch's owner); the
  // runner takes.
  bool Add(Request r) {
    {
      std::lock_guard lk(state_->mu);
      if (state_->waiting.size() >= state_->mostWaiting) return false;
      state_->waiting.push_back(std::move(r));
      if (state_->taskQueued) return true;
      state_->taskQueued = true;
    }
    if (state_->post(std::make_unique<Task>(state_))) return true;
    // No task was queued, so nothing else waited: the batch held only this request. The refused
    // task has dropped it already.
    return false;
  }

 private:
  struct State {
    RunFn run;
    PostFn post;
    size_t mostWaiting = 0;
    std::mutex mu;
    std::vector<Request> waiting;
    bool taskQueued = false;  // a task waits in the queue and will take `waiting`

    std::vector<Request> take() {
      std::lock_guard lk(mu);
      taskQueued = false;
      return std::exchange(waiting, {});
    }
  };

  // Takes the batch when it runs; destroyed unrun (a refused post, a stopped queue), it drops the
  // batch, so that the next Add queues a new task.
  class Task : public IDBTask {
   public:
    explicit Task(std::shared_ptr<State> s) : state_(std::move(s)) {}
    ~Task() override {
      if (!ran_) state_->take();
    }
    void Run(Conn& conn) override {
      ran_ = true;
      auto requests = state_->take();
      state_->run(conn, requests);
    }

   private:
    std::shared_ptr<State> state_;
    bool ran_ = false;
  };

  std::shared_ptr<State> state_;
};

// `row` repeated `n` times, comma-separated: the VALUES of a multi-row insert, or an IN list's
// placeholders.
inline std::string RowsOf(std::string_view row, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += ',';
    s += row;
  }
  return s;
}

// "(?,?,...,?)" with `n` placeholders, for an IN list.
inline std::string Placeholders(size_t n) { return "(" + RowsOf("?", n) + ")"; }

// Calls f(from, count) for consecutive pieces of [0, n) whose sizes are powers of two, largest
// first, so that a multi-row statement of any size uses one of a handful of prepared texts.
template <class F>
void ForEachPowerOfTwoPiece(size_t n, F f) {
  for (size_t from = 0; from < n;) {
    size_t count = 1;
    while (count * 2 <= n - from) count *= 2;
    f(from, count);
    from += count;
  }
}

// The size an IN list of `n` values is padded to (repeating its last value): a power of two, so
// that batches of any size use a handful of distinct prepared statements.
inline size_t PaddedSize(size_t n) {
  size_t p = 1;
  while (p < n) p *= 2;
  return p;
}

// The arguments of an IN list of key(item) for each of `items` (not empty), padded to
// PaddedSize(items.size()) by repeating the last key; its SQL is Placeholders(result.size()).
template <class T, class Key>
std::vector<Arg> PaddedInList(std::span<const T> items, Key key) {
  const size_t n = PaddedSize(items.size());
  std::vector<Arg> args;
  args.reserve(n);
  for (size_t i = 0; i < n; ++i) args.emplace_back(key(items[std::min(i, items.size() - 1)]));
  return args;
}

}  // namespace com::database::db
