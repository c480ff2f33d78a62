// The server process as an operator meets it: command line, setup file, logs, diagnostics, stop.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include <grpcpp/grpcpp.h>
#include "com/util/host.h"
#include "com/util/sanitize.h"
#include "pb/service.grpc.pb.h"
#include "testsupport/backend.h"
#include "testsupport/eventually.h"
#include "testsupport/game_server.h"
#include "testsupport/process.h"

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::GameServer;
using testsupport::TempDir;

namespace {

std::string game() { return testsupport::BuiltProgram("game/game"); }

// The stream port: the server listens on it, so tests running side by side need their own.
int tcpPort() {
  // The port is chosen once per test process, so every setup written here names the same one,
  // while test processes running in parallel each choose their own.
  static const int port = testsupport::FreePort();
  return port;
}

// Doubled braces are fmt's escape for literal ones. The bus address points at loopback port 1 and
// the lookup list is empty, so this setup suits only tests that need no bus. The listen address is
// inserted without JSON escaping and must not contain quotes or backslashes.
std::string setupJson(int httpPort, const std::string& listenIp = "127.0.0.1") {
  return fmt::format(R"({{"ID": 1, "TcpPort": {}, "TcpListenIp": "{}", "HttpPort": {}, "NSQ": "127.0.0.1:1",
                         "NSQLookup": [], "DBID": 1, "DBName": "game_test"}})",
                     tcpPort(), listenIp, httpPort);
}

std::string logText(const TempDir& dir) { return testsupport::ServerLog(dir.path()); }

// Any HTTP response counts as up, whatever its status; only a failed request gives false. The
// connection timeout is 0 s plus 200000 microseconds, that is 0.2 s.
bool httpUp(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(0, 200000);
  return static_cast<bool>(c.Get("/debug/pprof/cmdline"));
}

TEST(Process, VersionPrintsAndDoesNotReadSetup) {
  TempDir dir;
  // Reading this file would make the program fail, so an exit code of 0 shows that the flag is
  // handled before the setup is loaded.
  dir.write("setup.json", "not json at all");
  for (const char* flag : {"--version", "-v"}) {
    Child c(game(), {flag}, {.cwd = dir.path()});
    // The result of wait is optional and empty if the child has not ended in time. An empty
    // optional is unequal to 0, so a hanging child fails here as well.
    ASSERT_EQ(c.wait(10s), 0) << flag;
    EXPECT_EQ(c.out(), "game version 1.0\n") << flag;
    EXPECT_EQ(logText(dir).find("server shutdown"), std::string::npos);
  }
}

TEST(Process, HelpFlagPrintsHelpWithoutStarting) {
  TempDir dir;
  for (const char* flag : {"--help", "-h"}) {
    Child c(game(), {flag}, {.cwd = dir.path()});
    ASSERT_EQ(c.wait(10s), 0) << flag;
    const auto out = c.out();
    // Only fragments are compared, which leaves the layout of the help text free to change.
    for (const char* piece : {"game", "A new cli application", "1.0",
                              "Shows a list of commands or help for one command", "show help", "print the version"})
      EXPECT_NE(out.find(piece), std::string::npos) << flag << " lacks " << piece;
    EXPECT_EQ(logText(dir).find("server shutdown"), std::string::npos);
  }
}

TEST(Process, UndefinedFlagIsIncorrectUsage) {
  TempDir dir;
  Child c(game(), {"--no-such-flag"}, {.cwd = dir.path()});
  auto code = c.wait(10s);
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  // Searching backwards from position 0 can match only at the very start, so this requires the
  // output to begin with the phrase.
  EXPECT_EQ(c.out().rfind("Incorrect Usage.", 0), 0u) << c.out();
  EXPECT_NE(c.out().find("show help"), std::string::npos);
  EXPECT_EQ(logText(dir).find("server shutdown"), std::string::npos) << "nothing may start";
}

TEST(Process, UnreadableSetupFailsWithHelpAndShutdownLine) {
  struct Case {
    const char* name;
    std::optional<std::string> setup;
  };
  // The three cases fail at different stages: there is no file to open, the JSON is cut off, and
  // the JSON is valid but holds a string where ID needs a number.
  const Case cases[] = {
      {"missing", std::nullopt},
      {"not json", "{\"ID\": "},
      {"wrong type", R"({"ID": "one"})"},
  };
  for (const auto& k : cases) {
    TempDir dir;
    int port = testsupport::FreePort();
    if (k.setup) dir.write("setup.json", *k.setup);
    Child c(game(), {}, {.cwd = dir.path()});
    auto code = c.wait(10s);
    ASSERT_TRUE(code) << k.name;
    EXPECT_NE(*code, 0) << k.name << ": a failure must not be reported as success";
    EXPECT_NE(c.out().find("show help"), std::string::npos) << k.name;
    const auto log = logText(dir);
    // Unlike the flag tests above, a failed start must log the shutdown line.
    EXPECT_NE(log.find("msg=\"server shutdown\""), std::string::npos) << k.name << log;
    EXPECT_NE(log.find("level=error"), std::string::npos) << k.name << ": the error is logged";
    EXPECT_FALSE(httpUp(port));
  }
}

TEST(Process, LogFolderAndLinkAreCreated) {
  TempDir dir;
  // A version run is enough here, because the log folder and the link are created even when no
  // server starts.
  Child c(game(), {"-v"}, {.cwd = dir.path()});
  ASSERT_EQ(c.wait(10s), 0);
  auto link = dir.path() / "log/game.log";
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  auto target = std::filesystem::read_symlink(link).filename().string();
  // The link's target is named game.log. followed by eight digits and four literal zeros. Only the
  // file name is compared, so the link may be relative or absolute.
  EXPECT_TRUE(std::regex_match(target, std::regex(R"(game\.log\.\d{8}0000)"))) << target;
}

TEST(Process, UncreatableLogFolderStillLogsToConsole) {
  TempDir parent;
  auto gone = parent.path() / "gone";
  std::filesystem::create_directory(gone);
  // The child's working directory is removed before the program runs, so creating ./log/ inside it
  // must fail. A subfolder is used so that the TempDir itself stays in place for its own cleanup.
  Child c(game(), {}, {.cwd = gone, .removeCwdFirst = true});
  auto code = c.wait(10s);
  ASSERT_TRUE(code);
  // The folder error is expected on standard output, while the log lines that find no file go to
  // standard error.
  EXPECT_NE(c.out().find("create path ./log/ err"), std::string::npos) << c.out();
  EXPECT_NE(c.err().find("server shutdown"), std::string::npos) << c.err();
}

// With no manage server the start waits for the configuration without a time limit; a stop
// signal must still end it.
TEST(Process, StopSignalWhileWaitingForConfigurationEndsWithZero) {
  TempDir dir;
  const int port = testsupport::FreePort();
  dir.write("setup.json", setupJson(port));
  Child c(game(), {}, {.cwd = dir.path()});
  // The signal is sent only once the log shows that the start has reached its wait. An earlier
  // signal would test a different phase, or might end the process before it handles signals at
  // all.
  ASSERT_TRUE(
      testsupport::Eventually([&] { return logText(dir).find("Config all load begin...") != std::string::npos; }, 30s))
      << logText(dir);
  c.signal(SIGTERM);
  ASSERT_EQ(c.wait(30s), 0) << logText(dir);
  const auto log = logText(dir);
  EXPECT_NE(log.find("msg=\"Signal: terminated\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"server closing ...\""), std::string::npos) << log;
  EXPECT_FALSE(httpUp(port));
}

// A whole server with a bus daemon, the stand-in manage server and the shared MariaDB.
class Running : public ::testing::Test {
 protected:
  // Starts a new server, in a folder of its own.
  void start(const std::string& listenIp = "127.0.0.1") {
    // The old server is destroyed before the new one is built. Assignment alone would construct
    // the new one first, and the two would run side by side for a while.
    server.reset();
    server = std::make_unique<GameServer>(backend, testsupport::GameServerOptions{.listenIp = listenIp});
    server->Start();
  }
  // The diagnostics port answers from the start; /readyz says when the start order is through.
  void waitReady() { ASSERT_TRUE(server->WaitReady()) << server->Get("/readyz").second; }
  // A negative openSessions accepts any count, while 0 asks for a heartbeat reporting exactly no
  // open streams. The search covers all heartbeats recorded so far, so an earlier match still
  // counts.
  bool sawHeartbeat(const std::string& endPoint, int openSessions = -1) {
    for (const auto& hb : backend.Heartbeats())
      if (hb.endpoint() == endPoint && (openSessions < 0 || hb.rolecnt() == openSessions)) return true;
    return false;
  }
  // The RoleCnt of every heartbeat seen from `endPoint`, in arrival order (for failure messages).
  std::string roleCounts(const std::string& endPoint) {
    std::string out;
    for (const auto& hb : backend.Heartbeats())
      if (hb.endpoint() == endPoint) out += std::to_string(hb.rolecnt()) + " ";
    return out;
  }
  // Members are destroyed in reverse order, so the server goes before the backend it depends on.
  // Keep the backend declared first.
  testsupport::Backend backend;
  std::unique_ptr<GameServer> server;
};

TEST_F(Running, DiagnosticsPages) {
  start();
  waitReady();
  httplib::Client c("127.0.0.1", server->httpPort());
  // The read timeout has to outlast the one-second profile below, which is answered only after
  // sampling has finished.
  c.set_read_timeout(30, 0);
  auto index = c.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("profile"), std::string::npos);

  auto cmd = c.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmd);
  EXPECT_NE(cmd->body.find("game"), std::string::npos);

  auto missing = c.Get("/no/such/page");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");

  for (const char* page : {"/debug/requests", "/debug/events"}) {
    auto r = c.Get(page);
    ASSERT_TRUE(r) << page;
    EXPECT_EQ(r->status, 200) << page << ": the local host may look";
  }

  auto sym = c.Get("/debug/pprof/symbol");
  ASSERT_TRUE(sym);
  EXPECT_EQ(sym->body, "num_symbols: 1\n");

  auto prof = c.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(prof);
  EXPECT_EQ(prof->status, 200);
  EXPECT_FALSE(prof->body.empty()) << "a CPU profile in pprof format";
  // The length must be refused up front: a server that began this profile would run into the
  // client's 30 s read timeout, and the request would fail without a status.
  auto endless = c.Get("/debug/pprof/profile?seconds=999999999");
  ASSERT_TRUE(endless);
  EXPECT_EQ(endless->status, 400) << "a profile has a bounded length";
  EXPECT_EQ(endless->body, "profile duration exceeds 600 seconds\n");

  // Heap samples come from tcmalloc, which a sanitizer's own allocator leaves out: the page then
  // says why it has none.
  auto heap = c.Get("/debug/pprof/heap");
  ASSERT_TRUE(heap);
#if GAME_SANITIZE_ADDRESS || GAME_SANITIZE_THREAD
  EXPECT_EQ(heap->status, 501);
  EXPECT_NE(heap->body.find("heap profiles are not available in this build"), std::string::npos) << heap->body;
  // The macro is used as a value here and not only in the #if, so it has to expand to a number in
  // both sanitizer builds.
  EXPECT_NE(heap->body.find(GAME_SANITIZE_ADDRESS ? "AddressSanitizer" : "ThreadSanitizer"), std::string::npos)
      << heap->body;
  EXPECT_EQ(index->body.find("'heap'"), std::string::npos) << "the index lists only what the build offers";
#else
  EXPECT_EQ(heap->status, 200);
  EXPECT_NE(index->body.find("'heap'"), std::string::npos);
#endif
}

TEST_F(Running, StopSignalsEndWithZeroWithoutShutdownLine) {
  const std::pair<int, const char*> signals[] = {{SIGINT, "interrupt"}, {SIGTERM, "terminated"}, {SIGQUIT, "quit"}};
  for (auto [sig, name] : signals) {
    // Each signal ends its server, so every round starts a new one and reads that server's own
    // log.
    start();
    waitReady();
    server->child()->signal(sig);
    ASSERT_EQ(server->Wait(30s), 0) << name;
    const auto log = server->Log();
    EXPECT_NE(log.find(fmt::format("msg=\"Signal: {}\"", name)), std::string::npos) << log;
    EXPECT_NE(log.find("msg=\"server closing ...\""), std::string::npos) << log;
    // A requested stop must be distinguishable from a failed start, which does log this line.
    EXPECT_EQ(log.find("server shutdown"), std::string::npos) << name;
  }
}

// A port another process listens on ends the start at once with -1 (255 to the shell) and the
// listener's error: the diagnostics port while the start begins, the stream port once the start
// steps are through. Neither runs the shutdown hook.
TEST_F(Running, TakenPortEndsWithMinusOne) {
  // This socket keeps the port occupied for the whole test. It binds port 0 on all interfaces,
  // lets the system choose, and reads the number back with getsockname.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int taken = ntohs(a.sin_port);
  struct Case {
    const char* name;
    int tcpPort, httpPort;
    std::string want;
  };
  // Each case has one taken port and one free port, so only the port named in the case can cause
  // the failure.
  const Case cases[] = {
      {"diagnostics port", testsupport::FreePort(), taken, "start http error:"},
      {"stream port", taken, testsupport::FreePort(),
       fmt::format("msg=\"listen tcp :{}: bind: Address already in use\"", taken)},
  };
  for (const auto& k : cases) {
    TempDir dir;
    // The real backend is needed because the stream port is opened only after the start steps,
    // which must succeed first. That is also why the wait below allows 60 s.
    dir.write("setup.json", backend.SetupJson(k.tcpPort, k.httpPort));
    Child c(game(), {}, {.cwd = dir.path()});
    // An exit status keeps only the low eight bits, so -1 arrives as 255.
    EXPECT_EQ(c.wait(60s), 255) << k.name;
    const auto log = logText(dir);
    EXPECT_NE(log.find(k.want), std::string::npos) << k.name << "\n" << log;
    EXPECT_EQ(log.find("server shutdown"), std::string::npos) << k.name << "\n" << log;
  }
  ::close(fd);
}

TEST_F(Running, HeartbeatAnnouncesTheAddressLiterallyUnlessExactlyNil) {
  backend.WatchHeartbeats();
  // The first two values differ from "nil" only in case or by a leading space, and must not
  // trigger the address detection. The third need not belong to this host, since it is announced
  // as written.
  for (const char* ip : {"NIL", " nil", "10.1.2.3"}) {
    start(ip);
    const std::string want = fmt::format("{}:{}", ip, server->tcpPort());
    EXPECT_TRUE(testsupport::Eventually([&] { return sawHeartbeat(want, 0); }, 60s)) << ip << "\n" << server->Log();
  }
}

TEST_F(Running, NilDetectsTheOnlyAddressOrPanics) {
  backend.WatchHeartbeats();
  std::vector<std::string> ips;
  // The expected outcome depends on the machine: with exactly one address the server announces it,
  // while with none or several it cannot choose and must end with a panic that names the setting.
  ASSERT_EQ(com::util::HostIpv4Addresses(ips), std::nullopt);
  start("nil");
  if (ips.size() == 1) {
    const std::string want = fmt::format("{}:{}", ips.front(), server->tcpPort());
    EXPECT_TRUE(testsupport::Eventually([&] { return sawHeartbeat(want); }, 60s)) << server->Log();
  } else {
    // No signal is sent here; the server has to end by itself.
    auto code = server->Wait(60s);
    ASSERT_TRUE(code);
    EXPECT_NE(*code, 0);
    EXPECT_NE(server->Log().find("level=panic"), std::string::npos) << server->Log();
    EXPECT_NE(server->Log().find("TcpListenIp"), std::string::npos);
  }
}

// Open gateway streams count in the heartbeat whether or not a player logged in, and they outlive
// the one-second ticks.
TEST_F(Running, HeartbeatCountsOpenStreams) {
  backend.WatchHeartbeats();
  start();
  waitReady();
  const std::string endPoint = fmt::format("127.0.0.1:{}", server->tcpPort());
  // A heartbeat with 0 streams is awaited first, so the later count of 2 can only come from the
  // two streams opened below.
  ASSERT_TRUE(testsupport::Eventually([&] { return sawHeartbeat(endPoint, 0); }, 60s)) << server->Log();
  auto stub = server->Stub();
  // The contexts are declared before the streams and so outlive them, as gRPC requires of a call's
  // context.
  grpc::ClientContext c1, c2;
  // Opening the calls is enough. Nothing is sent on them, so neither stream has a player.
  auto s1 = stub->SrvSrv(&c1);
  auto s2 = stub->SrvSrv(&c2);
  EXPECT_TRUE(testsupport::Eventually([&] { return sawHeartbeat(endPoint, 2); }, 60s))
      << "role counts seen: " << roleCounts(endPoint) << "\n"
      << server->Log();
  // The calls are cancelled from the client's side because their final status is of no interest to
  // this test.
  c1.TryCancel();
  c2.TryCancel();
}

}  // namespace
