/*
 * Runs one game server as a child process in its own directory and talks to it by signals, HTTP
 * and gRPC over loopback. The constructor picks the ports and writes setup.json once, so each
 * Start reuses them; no process exists before Start. A failed HTTP request becomes status 0
 * instead of an error, which lets WaitReady simply poll until the server listens and answers 200.
 */
#include "tests/support/server.h"

#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <iostream>

#include <fmt/format.h>

namespace testsupport {

using namespace std::chrono_literals;

GameServer::GameServer(const Backend& backend, uint32_t id, std::string extraSetup, std::vector<std::string> env)
    : id_(id), tcpPort_(FreePort()), httpPort_(FreePort()), env_(std::move(env)) {
  std::string setup = backend.SetupJson(tcpPort_, httpPort_, "127.0.0.1", id);
  if (!extraSetup.empty()) {
    // With extraSetup "LogLevel": "info", the text ending in "DBName": "x"} loses its brace and
    // becomes "DBName": "x", "LogLevel": "info"}. This relies on SetupJson ending exactly with the
    // brace.
    setup.pop_back();  // the closing brace
    setup += ", " + extraSetup + "}";
  }
  dir_.write("setup.json", setup);
}

GameServer::~GameServer() { child_.reset(); }

void GameServer::Start() {
  // The old Child is released before the new one is built, since both would use the same ports and
  // directory.
  child_.reset();
  child_ = std::make_unique<Child>(BuiltProgram("game/game"), std::vector<std::string>{},
                                   SpawnOptions{.cwd = dir_.path(), .env = env_});
}

bool GameServer::WaitReady(std::chrono::milliseconds limit) {
  return WaitFor([&] { return Get("/readyz").first == 200; }, limit);
}

bool GameServer::StartReady() {
  Start();
  if (WaitReady()) return true;
  std::cerr << "--- server " << id_ << " not ready; /readyz: " << Get("/readyz").second << "--- log (tail) ---\n"
            << LogTail() << "\n";
  return false;
}

std::optional<int> GameServer::Stop(std::chrono::milliseconds limit) {
  if (!child_) return std::nullopt;
  child_->signal(SIGTERM);
  // child_ stays set after the process ends, so child() and a later Wait still reach it.
  return child_->wait(limit);
}

void GameServer::Kill() {
  if (!child_) return;
  child_->signal(SIGKILL);
  child_->wait(30s);
}

std::optional<int> GameServer::Wait(std::chrono::milliseconds limit) {
  if (!child_) return std::nullopt;
  return child_->wait(limit);
}

std::pair<int, std::string> GameServer::Get(const std::string& path) const {
  httplib::Client c("127.0.0.1", httpPort_);
  // The second argument is in microseconds: 0.3 seconds to connect, then up to 5 seconds for each
  // read.
  c.set_connection_timeout(0, 300000);
  c.set_read_timeout(5, 0);
  auto res = c.Get(path.c_str());
  if (!res) return {0, ""};
  return {res->status, res->body};
}

std::pair<int, std::string> GameServer::Put(const std::string& path) const {
  httplib::Client c("127.0.0.1", httpPort_);
  c.set_connection_timeout(0, 300000);
  c.set_read_timeout(5, 0);
  auto res = c.Put(path.c_str(), "", "text/plain");
  if (!res) return {0, ""};
  return {res->status, res->body};
}

std::unique_ptr<pb::SrvService::Stub> GameServer::Stub() const {
  auto channel = grpc::CreateChannel(fmt::format("127.0.0.1:{}", tcpPort_), grpc::InsecureChannelCredentials());
  return pb::SrvService::NewStub(channel);
}

std::string GameServer::Log() const {
  std::error_code ec;
  // The error_code overload reports failure as false instead of throwing, so a log not yet created
  // reads as empty.
  if (!std::filesystem::exists(dir_.path() / "log/game.log", ec)) return "";
  return dir_.read("log/game.log");
}

std::string GameServer::LogTail(size_t n) const {
  auto log = Log();
  // A 10000-byte log with n = 6000 is cut from offset 4000. The comparison keeps the unsigned
  // subtraction from wrapping when the log is shorter than n.
  return log.substr(log.size() > n ? log.size() - n : 0);
}

}  // namespace testsupport
