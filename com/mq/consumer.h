// Subscribes to one (topic, channel) on every daemon that the lookup daemons name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "com/mq/config.h"
#include "com/mq/conn.h"

namespace com::mq {

class Consumer {
 public:
  // Runs on the consumer's one handling thread, one message at a time, in delivery order. The
  // message is finished when it returns or throws.
  using Handler = std::function<void(const Message&)>;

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
  // Any task but the handling thread; waits for a running handler to return.
  void Stop();

  // Daemons currently connected and subscribed. Any task; never waits long.
  size_t Connected() const;

  const std::string& Topic() const;
  const std::string& Channel() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace com::mq
