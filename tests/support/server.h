// Test support: one game server process of this build against a Backend, in a folder of its own
// that it keeps across restarts (same ports, same log).
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pb/service.grpc.pb.h"
#include "tests/support/backend.h"
#include "tests/support/proc.h"

namespace testsupport {

class GameServer {
 public:
  // `extraSetup`: more setup.json members, e.g. R"("LogLevel": "info")". `env`: NAME=VALUE.
  GameServer(const Backend& backend, uint32_t id, std::string extraSetup = "", std::vector<std::string> env = {});
  ~GameServer();
  GameServer(const GameServer&) = delete;
  GameServer& operator=(const GameServer&) = delete;

  // Starts the process (again); does not wait.
  void Start();
  // Waits at most `limit` until /readyz answers 200.
  bool WaitReady(std::chrono::milliseconds limit = std::chrono::seconds(90));
  // Starts and waits until ready; false (with the log in the test's output) when it is not.
  bool StartReady();
  // A stop signal; the exit code, nullopt when it did not end within `limit`.
  std::optional<int> Stop(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // SIGKILL, and waits for the end.
  void Kill();
  // Waits at most `limit` for the process to end by itself.
  std::optional<int> Wait(std::chrono::milliseconds limit);

  // GET on the diagnostics port: status (0 when there is no answer) and body.
  std::pair<int, std::string> Get(const std::string& path) const;
  // PUT on the diagnostics port.
  std::pair<int, std::string> Put(const std::string& path) const;

  // A stub on the stream port (a new channel per call).
  std::unique_ptr<pb::SrvService::Stub> Stub() const;
  // The log file so far, and its last `n` bytes.
  std::string Log() const;
  std::string LogTail(size_t n = 6000) const;

  uint32_t id() const { return id_; }
  int tcpPort() const { return tcpPort_; }
  int httpPort() const { return httpPort_; }
  const TempDir& dir() const { return dir_; }
  Child* child() const { return child_.get(); }

 private:
  uint32_t id_;
  int tcpPort_;
  int httpPort_;
  std::vector<std::string> env_;
  TempDir dir_;
  std::unique_ptr<Child> child_;
};

}  // namespace testsupport
