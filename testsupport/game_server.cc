/*
 * Runs the game server as a child process and lets a test drive it by signals, HTTP and gRPC. The
 * constructor picks two ports and writes them into setup.json; Start launches the binary in that
 * folder, so a restart finds the same settings and adds to the same logs. The readiness waits poll
 * from outside, over HTTP for /readyz and by connecting to the stream port. Stop, Kill and Wait
 * leave the child object in place, and the next Start or the destructor replaces or ends it.
 */
#include "testsupport/game_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>

#include "com/metrics/testing.h"
#include "testsupport/eventually.h"

namespace testsupport {

using namespace std::chrono_literals;

namespace {

// Whether something listens on the TCP port `port` of 127.0.0.1.
bool listening(int port) {
  // A completed connect is the whole test; nothing is sent, and the connection is closed at once.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return up;
}

}  // namespace

// With the error code, a missing log folder gives an empty range instead of an exception, so a
// server that never started has an empty log.
std::string ServerLog(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir / "log", ec)) {
    // A match at position 0 is a prefix test: "game.log.1" is taken, "game.log" and
    // "old.game.log.1" are not.
    if (e.path().filename().string().rfind("game.log.", 0) == 0) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());  // the names end in the time each file was started
  std::string out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

GameServer::GameServer(const Backend& backend, GameServerOptions options)
    : id_(options.id), tcpPort_(FreePort()), httpPort_(FreePort()), env_(std::move(options.env)) {
  dir_.write("setup.json", backend.SetupJson(tcpPort_, httpPort_, options.listenIp, id_, options.extraSetup));
}

GameServer::~GameServer() {
  // The process has to end before the log is read, or its last lines could be missing from the
  // tail.
  child_.reset();
  if (::testing::Test::HasFailure()) {
    std::cerr << "--- game server " << id_ << ": log (tail) ---\n" << LogTail() << "\n";
  }
}

void GameServer::Start() {
  // The old process must be gone before the new one is spawned, because both use the same ports.
  // Assigning over it directly would spawn first and end the old one afterwards.
  child_.reset();
  child_ = std::make_unique<Child>(BuiltProgram("game/game"), std::vector<std::string>{},
                                   SpawnOptions{.cwd = dir_.path(), .env = env_});
}

bool GameServer::WaitReady(std::chrono::milliseconds limit) {
  // Get answers status 0 while nothing listens, so a refused connection counts as not ready and
  // the polling goes on.
  return Eventually([&] { return Get("/readyz").first == 200; }, limit);
}

bool GameServer::Serving() const { return listening(tcpPort_); }

bool GameServer::WaitServing(std::chrono::milliseconds limit) {
  // A plain connect first: a gRPC channel that finds no listener backs off for seconds.
  if (!Eventually([&] { return Serving(); }, limit)) return false;
  auto channel = grpc::CreateChannel(fmt::format("127.0.0.1:{}", tcpPort_), grpc::InsecureChannelCredentials());
  // The channel gets 20 s of its own after the port check, in attempts of at most 500 ms.
  return Eventually([&] { return channel->WaitForConnected(std::chrono::system_clock::now() + 500ms); }, 20s);
}

bool GameServer::StartReady() {
  Start();
  if (WaitReady()) return true;
  std::cerr << "--- game server " << id_ << " not ready; /readyz: " << Get("/readyz").second << "\n";
  return false;
}

std::optional<int> GameServer::Stop(std::chrono::milliseconds limit) {
  // Without a started process there is no exit code, so nullopt here does not mean a timeout.
  if (!child_) return std::nullopt;
  child_->signal(SIGTERM);
  return child_->wait(limit);
}

std::optional<int> GameServer::Kill() {
  if (!child_) return std::nullopt;
  child_->signal(SIGKILL);
  return child_->wait(30s);
}

std::optional<int> GameServer::Wait(std::chrono::milliseconds limit) {
  if (!child_) return std::nullopt;
  return child_->wait(limit);
}

std::pair<int, std::string> GameServer::Get(const std::string& path) const {
  httplib::Client c("127.0.0.1", httpPort_);
  // The arguments are seconds and microseconds: 0.3 s to connect, then 5 s for each read.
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

std::optional<double> GameServer::Metric(std::string_view series) const {
  const auto [status, page] = Get("/metrics");
  if (status != 200) return std::nullopt;
  return com::metrics::testing::SampleOf(page, series);
}

std::unique_ptr<pb::SrvService::Stub> GameServer::Stub() const {
  // The channel connects lazily, so a stub can be had before the server listens; call WaitServing
  // first when the first call must succeed.
  auto channel = grpc::CreateChannel(fmt::format("127.0.0.1:{}", tcpPort_), grpc::InsecureChannelCredentials());
  return pb::SrvService::NewStub(channel);
}

std::string GameServer::Log() const { return ServerLog(dir_.path()); }

std::string GameServer::LogTail(size_t n) const {
  auto log = Log();
  // The comparison keeps the unsigned subtraction from wrapping: with n = 8000, a log of 10000
  // bytes is cut at 2000 and one of 500 is returned whole.
  return log.substr(log.size() > n ? log.size() - n : 0);
}

}  // namespace testsupport
