// Test support: one game server process of this build against a Backend, in a folder of its own
// that it keeps across restarts (same ports, same log).
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pb/service.grpc.pb.h"
#include "testsupport/backend.h"
#include "testsupport/process.h"

namespace testsupport {

struct GameServerOptions {
  uint32_t id = 1;
  std::string listenIp = "127.0.0.1";  // what its heartbeats announce (setup.json TcpListenIp)
  std::string extraSetup{};            // more setup.json members, e.g. R"("LogLevel": "info")"
  std::vector<std::string> env{};      // NAME=VALUE
};

class GameServer {
 public:
  GameServer(const Backend& backend, GameServerOptions options = {});
  // Ends the process. When the running test has failed, the tail of the log goes to standard
  // error first.
  ~GameServer();
  GameServer(const GameServer&) = delete;
  GameServer& operator=(const GameServer&) = delete;

  // Starts the process (again); does not wait.
  void Start();
  // Waits at most `limit` until /readyz answers 200.
  bool WaitReady(std::chrono::milliseconds limit = std::chrono::seconds(90));
  // Whether the stream port takes connections: the start-up steps are done (whatever /readyz says
  // of the database and the bus since).
  bool Serving() const;
  // Waits at most `limit` until the stream port takes gRPC streams.
  bool WaitServing(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Starts and waits until ready; false (with /readyz's answer in the test's output) when it is not.
  bool StartReady();
  // A stop signal; the exit code, nullopt when it did not end within `limit`.
  std::optional<int> Stop(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // SIGKILL, and waits for the end; the exit code.
  std::optional<int> Kill();
  // Waits at most `limit` for the process to end by itself.
  std::optional<int> Wait(std::chrono::milliseconds limit);

  // GET on the diagnostics port: status (0 when there is no answer) and body.
  std::pair<int, std::string> Get(const std::string& path) const;
  // PUT on the diagnostics port.
  std::pair<int, std::string> Put(const std::string& path) const;
  // One sample of /metrics, by its series as the page writes it (`name{label="value",...}`);
  // nullopt when the page has none or does not answer.
  std::optional<double> Metric(std::string_view series) const;

  // A stub on the stream port (a new channel per call).
  std::unique_ptr<pb::SrvService::Stub> Stub() const;
  // Everything the server logged in its folder, over its restarts, and the last `n` bytes of it.
  std::string Log() const;
  std::string LogTail(size_t n = 8000) const;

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

// Every log file a game server wrote in its working folder `dir` (log/game.log.*), oldest first.
std::string ServerLog(const std::filesystem::path& dir);

}  // namespace testsupport
