// Publishes to one NSQ daemon over one shared connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "com/mq/config.h"
#include "com/util/others.h"

namespace com::mq {

using Err = com::util::Err;

class Producer {
 public:
  // Makes the producer; connects on the first publish. Throws std::invalid_argument when `addr`
  // is not "host:port". Any task; never waits.
  Producer(std::string addr, const Config& cfg);
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Publishes one message and waits for the daemon's answer to it. Concurrent callers share the
  // connection; a broken connection is opened again by the next call. Bounded by the dial, write
  // and read timeouts. Any task.
  Err Publish(std::string_view topic, std::string body);

  // Closes the connection; later publishes fail. Any task; waits for the io thread to end.
  void Stop();

  const std::string& Addr() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace com::mq
