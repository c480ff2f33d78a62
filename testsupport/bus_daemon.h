// Test support: bus daemons (tools/nsqd) on loopback, in this process or as a process of their own
// that a test can freeze and kill, and raw clients subscribed straight on one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "testsupport/process.h"
#include "tools/nsqd/daemon.h"
#include "tools/nsqd/raw_client.h"

namespace testsupport {

// The settings of a daemon on 127.0.0.1; port 0 picks a free one.
tools::nsqd::Options BusDaemonOptions(uint16_t tcpPort = 0, uint16_t httpPort = 0);

// A daemon in this process, started. Throws when a port cannot be opened.
std::unique_ptr<tools::nsqd::Daemon> StartBusDaemon(const tools::nsqd::Options& options = BusDaemonOptions());

// nsqd-local as a child process, started and answering; it is killed when this goes away. Port 0
// picks a free one (a restart passes the ports of the first start). Throws when it does not come
// up within 10 s.
class BusDaemonProcess {
 public:
  explicit BusDaemonProcess(uint16_t tcpPort = 0, uint16_t httpPort = 0);

  const std::string& TcpAddr() const { return tcpAddr_; }    // host:port
  const std::string& HttpAddr() const { return httpAddr_; }  // host:port
  uint16_t TcpPort() const;
  uint16_t HttpPort() const;
  void Signal(int sig) const { child_->signal(sig); }
  // SIGKILL (a frozen process is thawed first), and waits for the end.
  void Kill();

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  std::string tcpAddr_, httpAddr_;
};

// A raw client on the daemon's TCP port, subscribed to `topic` on `channel` (the subscription makes
// both), and ready for `ready` messages at once (0: none until it sends RDY itself). Throws when the
// daemon does not take the subscription.
std::unique_ptr<tools::nsqd::RawClient> SubscribeRaw(uint16_t tcpPort, const std::string& topic,
                                                     const std::string& channel, int ready = 0);

}  // namespace testsupport
