// Test support: the rest of the backend a game server needs to start, on this machine — a bus
// daemon (in this process), the stand-in manage server serving config/, and the shared MariaDB.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pb/msg_base.pb.h"
#include "tests/support/proc.h"

namespace com::mq {
class NsqSession;
}
namespace tools::nsqd {
class Daemon;
}

namespace testsupport {

class Backend {
 public:
  Backend();
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // A setup.json for a game server of this backend with its own database.
  std::string SetupJson(int tcpPort, int httpPort, const std::string& listenIp = "127.0.0.1",
                        uint32_t id = 1) const;

  // Starts watching the "broadcast" topic for heartbeats.
  void WatchHeartbeats();
  // Heartbeats seen so far.
  std::vector<pb::MsgGameHeartBeat> Heartbeats() const;

 private:
  std::unique_ptr<tools::nsqd::Daemon> bus_;
  TempDir manageDir_;
  std::unique_ptr<Child> manage_;
  std::unique_ptr<com::mq::NsqSession> watcher_;
  mutable std::mutex mu_;
  std::vector<pb::MsgGameHeartBeat> beats_;
  std::string dbName_;
};

// The source tree of this build.
std::string SourceDir();

}  // namespace testsupport
