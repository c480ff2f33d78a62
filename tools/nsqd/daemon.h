// A local NSQ daemon for development and tests: the TCP protocol V2, the lookup HTTP endpoints
// and HTTP publish in one process, everything in memory. Not for production.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tools::nsqd {

struct Options {
  std::string tcpAddress = "127.0.0.1:4150";   // port 0 picks a free one
  std::string httpAddress = "127.0.0.1:4161";  // lookup endpoints, /ping, /pub
  std::string broadcastAddress;                // what /lookup names; empty: the TCP host
  std::chrono::milliseconds msgTimeout{60000};
  std::chrono::milliseconds maxMsgTimeout{15 * 60 * 1000};
  std::chrono::milliseconds maxReqTimeout{60 * 60 * 1000};
  std::chrono::milliseconds heartbeatInterval{30000};
  std::chrono::milliseconds maxHeartbeatInterval{60000};
  size_t maxMsgSize = 1 << 20;
  size_t maxBodySize = 5 << 20;
  int maxRdyCount = 2500;
  std::chrono::milliseconds scanInterval{100};  // in-flight timeouts and deferred messages
};

// One client subscribed to a channel.
struct ClientStats {
  std::string clientId, hostname, userAgent;  // as sent in IDENTIFY
  std::string remoteAddress;                  // host:port it connects from
  int64_t readyCount = 0;
  int64_t inFlight = 0;
  int64_t connectTs = 0;  // Unix seconds
};

// Depth of one channel, for tests and diagnostics.
struct ChannelStats {
  std::string topic, channel;
  size_t depth = 0;  // waiting to be delivered (deferred included)
  size_t inFlight = 0;
  size_t clients = 0;
  uint64_t requeued = 0;
  uint64_t timedOut = 0;
  std::vector<ClientStats> clientList;
};

class Daemon {
 public:
  explicit Daemon(Options o);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Binds both ports and starts serving. Throws std::runtime_error when a port cannot be opened.
  void Start();
  // Closes every connection and both ports. Idempotent.
  void Stop();

  uint16_t TcpPort() const;
  uint16_t HttpPort() const;
  std::string TcpAddr() const;   // host:port
  std::string HttpAddr() const;  // host:port

  // Freezes the TCP side as a stopped (SIGSTOP) process would be: the kernel still accepts
  // connections and takes bytes, but nothing is read, answered or delivered until Resume. The
  // HTTP side keeps serving. For tests. Any task; never waits.
  void Stall();
  void Resume();
  // For tests of a bus that cannot take messages: while on, every TCP PUB and DPUB fails with
  // E_PUB_FAILED / E_DPUB_FAILED (and the connection closes, as after any such error). Any task.
  void RefusePublishes(bool refuse);

  // A snapshot of every channel. Any task; waits for the daemon's thread.
  std::vector<ChannelStats> Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tools::nsqd
