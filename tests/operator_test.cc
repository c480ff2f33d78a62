// What operators and service managers see of the real binary: /healthz and /readyz from the start
// through a database outage, the service manager's notifications, and the log level.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "pb/msg_id_cli2ser.pb.h"
#include "pb/msg_player.pb.h"
#include "testsupport/backend.h"
#include "testsupport/eventually.h"
#include "testsupport/game_server.h"
#include "testsupport/gateway.h"
#include "testsupport/mariadb.h"

namespace {

using namespace std::chrono_literals;
using testsupport::GameServer;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

bool hasLineStarting(const std::string& body, const std::string& prefix) {
  for (const auto& l : linesOf(body)) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Whether /readyz of `s` says 503 within 30 s; its body goes to `body`.
bool waitNotReady(const GameServer& s, std::string* body) {
  return testsupport::Eventually(
      [&] {
        auto [status, text] = s.Get("/readyz");
        *body = text;
        return status == 503;
      },
      30s);
}

TEST(Operator, ReadinessFollowsTheStartOrderAndTheDatabase) {
  testsupport::PrivateDb db;
  testsupport::Backend backend({1}, db.server(), /*startManage=*/false);
  GameServer s(backend);
  s.Start();

  // Up at once, not ready while it waits for the manage server: every missing part says so.
  ASSERT_TRUE(testsupport::Eventually([&] { return s.Get("/healthz").first == 200; }, 30s)) << s.LogTail();
  ASSERT_TRUE(testsupport::Eventually([&] { return s.Log().find("Config all load begin") != std::string::npos; }, 30s));
  auto [status, body] = s.Get("/readyz");
  EXPECT_EQ(status, 503);
  for (const char* part : {"configuration: ", "database: not open", "streams: not listening", "bus: no heartbeat"}) {
    EXPECT_TRUE(hasLineStarting(body, part)) << part << " missing from\n" << body;
  }
  EXPECT_EQ(s.Get("/healthz").second, "ok\n");

  backend.StartManage();
  ASSERT_TRUE(s.WaitReady()) << s.Get("/readyz").second << s.LogTail();
  EXPECT_EQ(s.Get("/readyz").second, "ready\n");

  // The database goes away: only that part is missing, and the process is still up.
  db.Stop();
  std::string down;
  ASSERT_TRUE(waitNotReady(s, &down));
  EXPECT_EQ(linesOf(down).size(), 1u) << down;
  EXPECT_TRUE(hasLineStarting(down, "database: unreachable: ")) << down;
  EXPECT_EQ(s.Get("/healthz").first, 200);

  db.Start();
  EXPECT_TRUE(s.WaitReady(60s)) << s.Get("/readyz").second << s.LogTail();
  // Logged before the probe reports ready, but written by the log writer a moment later.
  EXPECT_TRUE(testsupport::Eventually([&] { return s.Log().find("reachable again") != std::string::npos; }, 10s))
      << s.LogTail();

  // The bus takes no messages: the heartbeats stop being confirmed, and are again once it does.
  backend.RefusePublishes(true);
  ASSERT_TRUE(waitNotReady(s, &down));
  EXPECT_EQ(linesOf(down).size(), 1u) << down;
  EXPECT_TRUE(hasLineStarting(down, "bus: last heartbeat confirmed by the daemon ")) << down;
  backend.RefusePublishes(false);
  EXPECT_TRUE(s.WaitReady(60s)) << s.Get("/readyz").second << s.LogTail();
}

// The service manager's side of the notification protocol: a datagram socket in NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path.string()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

  // The next datagram, or none within `limit`.
  std::optional<std::string> Next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  // Datagrams until one holds `line` as one of its lines, within `limit`; true when it came.
  bool WaitFor(const std::string& line, std::chrono::milliseconds limit, std::vector<std::string>* seen) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto d = Next(std::max(left, 1ms));
      if (!d) continue;
      seen->push_back(*d);
      for (const auto& l : linesOf(*d)) {
        if (l == line) return true;
      }
    }
    return false;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST(Operator, ServiceManagerHearsReadyWatchdogAndStopping) {
  testsupport::Backend backend({1});
  testsupport::TempDir sockDir;
  NotifySocket sock(sockDir.path() / "notify");
  ASSERT_TRUE(sock.ok());
  // A one-second watchdog: a ping every half second.
  GameServer s(backend, {.env = {"NOTIFY_SOCKET=" + sock.path(), "WATCHDOG_USEC=1000000"}});
  s.Start();

  std::vector<std::string> seen;
  ASSERT_TRUE(sock.WaitFor("READY=1", 90s, &seen)) << s.LogTail();
  EXPECT_EQ(s.Get("/readyz").first, 200) << "READY=1 only once ready";

  int pings = 0;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> more;
    ASSERT_TRUE(sock.WaitFor("WATCHDOG=1", 5s, &more)) << "ping " << i;
    ++pings;
    for (const auto& d : more) EXPECT_EQ(d.find("READY=1"), std::string::npos) << "READY=1 is sent once";
  }
  EXPECT_EQ(pings, 3);

  auto stopped = std::async(std::launch::async, [&] { return s.Stop(60s); });
  std::vector<std::string> last;
  EXPECT_TRUE(sock.WaitFor("STOPPING=1", 30s, &last));
  EXPECT_EQ(stopped.get(), 0) << s.LogTail();
}

TEST(Operator, LogLevelFromSetupAndChangedWhileRunning) {
  testsupport::Backend backend({1});
  GameServer s(backend, {.extraSetup = R"("LogLevel": "info")"});
  ASSERT_TRUE(s.StartReady());
  EXPECT_EQ(s.Log().find("level=trace"), std::string::npos);
  EXPECT_EQ(s.Log().find("level=debug"), std::string::npos);
  EXPECT_EQ(s.Get("/debug/loglevel"), std::make_pair(200, std::string("info\n")));

  EXPECT_EQ(s.Put("/debug/loglevel?level=nonsense").first, 400);
  EXPECT_EQ(s.Put("/debug/loglevel?level=trace"), std::make_pair(200, std::string("trace\n")));
  // The log is written by its own task: the line lands a moment after the answer.
  EXPECT_TRUE(
      testsupport::Eventually([&] { return s.Log().find("log level info -> trace") != std::string::npos; }, 10s))
      << s.LogTail();

  // A login's messages are traced from now on, in the usual line format.
  auto stub = s.Stub();
  testsupport::Stream st(*stub, 60s);
  ASSERT_TRUE(st.Send(pb::C2SLogin, testsupport::LoginMsg("ops-trace")));
  EXPECT_EQ(st.RecvIds(4), testsupport::kLoginAnswer);
  EXPECT_TRUE(st.Close().ok());
  EXPECT_TRUE(
      testsupport::Eventually([&] { return s.Log().find("level=trace msg=\"handle [10]") != std::string::npos; }, 10s))
      << s.LogTail();
}

}  // namespace
