// Settings of the NSQ client, shared by a session's producer and every consumer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace com::mq {

struct Config {
  // Lookup daemon poll interval and the share of it used as random jitter.
  std::chrono::milliseconds lookupdPollInterval{std::chrono::seconds(60)};
  double lookupdPollJitter = 0.3;
  // Unfinished messages a consumer lets a daemon deliver to one connection.
  int maxInFlight = 1;
  // Asked of the daemon in IDENTIFY; the daemon sends "_heartbeat_" at this interval.
  std::chrono::milliseconds heartbeatInterval{std::chrono::seconds(30)};
  // A message delivered more times than this is finished without being handled. Requeues that a
  // handler marked as not counting are taken off the daemon's count first.
  uint16_t maxAttempts = 5;
  // How often a message whose handler waits for a durable write is kept alive (TOUCH); well below
  // the daemon's message timeout (60 s unless msgTimeout says otherwise).
  std::chrono::milliseconds touchInterval{std::chrono::seconds(10)};
  std::chrono::milliseconds dialTimeout{std::chrono::seconds(1)};
  std::chrono::milliseconds readTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(1)};
  int outputBufferSize = 16384;
  std::chrono::milliseconds outputBufferTimeout{250};
  // 0 keeps the daemon's own message timeout.
  std::chrono::milliseconds msgTimeout{0};
  std::string clientId;  // empty: the short host name
  std::string hostname;  // empty: the host name
  std::string userAgent = "com-mq/1.0";

  // The producer's outbox: messages waiting to be written plus those written and not yet
  // confirmed. At either bound the oldest waiting message is dropped for the new one.
  size_t outboxMaxMessages = 65536;
  size_t outboxMaxBytes = 32u << 20;
  // Publishes written to the daemon and not yet answered, at most.
  size_t publishWindow = 256;
  // Reconnect back-off after a lost or failed connection: doubles from min up to max.
  std::chrono::milliseconds reconnectMin{100};
  std::chrono::milliseconds reconnectMax{2000};
};

// Client defaults. Any task; never waits.
inline Config DefaultConfig() { return Config{}; }

}  // namespace com::mq
