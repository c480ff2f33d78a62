// Subscribes to one (topic, channel) on every daemon that the lookup daemons name.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "com/mq/config.h"
#include "com/mq/conn.h"
#include "com/util/completion.h"

namespace com::mq {

// What becomes of a delivered message once its handler has returned.
struct Outcome {
  enum class Kind {
    Finish,      // done with it: FIN
    FinishWhen,  // FIN once `durable` reports success; kept alive (TOUCH) until then
    Requeue,     // REQ: the daemon delivers it again after `delay`
  };
  Kind kind = Kind::Finish;
  std::shared_ptr<com::util::Completion> durable;  // FinishWhen
  std::chrono::milliseconds delay{0};              // Requeue
  bool countsAsAttempt = true;                     // Requeue: false keeps it out of the attempt limit

  static Outcome Finish() { return {}; }
  // A failure reported through `durable` requeues the message (counted as an attempt).
  static Outcome FinishWhen(std::shared_ptr<com::util::Completion> durable) {
    return {Kind::FinishWhen, std::move(durable), {}, true};
  }
  static Outcome Requeue(std::chrono::milliseconds delay, bool countsAsAttempt) {
    return {Kind::Requeue, nullptr, delay, countsAsAttempt};
  }
};

class Consumer {
 public:
  // Runs on the consumer's one handling thread, one message at a time, in delivery order. A
  // handler that throws has its message finished. While the handling thread waits for a
  // FinishWhen outcome it takes no further message; the daemon's heartbeats are still answered.
  using Handler = std::function<Outcome(const Message&)>;

  // Throws std::invalid_argument for an invalid topic or channel name. Any task; never waits.
  Consumer(std::string topic, std::string channel, const Config& cfg, Handler h);
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Starts polling the lookup daemons (at once, then every poll interval with jitter, taking them
  // in turn) and connecting to every daemon they name. Throws std::invalid_argument when an
  // address is malformed; an empty list is accepted with a warning (nothing will arrive). Call
  // once. Any task; never waits.
  void ConnectToLookupds(const std::vector<std::string>& addrs);

  // Closes every connection and ends the threads; messages in flight go back to the daemons.
  // A message whose handler asked to finish it once durable is given until `deadline` for that
  // (then it is left to the daemon, which delivers it again). Any task but the handling thread;
  // waits for a running handler to return.
  void Stop(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now());

  // Daemons currently connected and subscribed. Any task; never waits long.
  size_t Connected() const;

  const std::string& Topic() const;
  const std::string& Channel() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace com::mq
