// The bots against the real game binary with its bus, the stand-in manage server and fight center,
// and MariaDB: a short run of every scripted action must see no violation of the rules.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <string>

#include "pb/service.grpc.pb.h"
#include "testsupport/backend.h"
#include "testsupport/game_server.h"
#include "testsupport/process.h"
#include "tools/bots/run.h"

namespace {

using namespace std::chrono_literals;
using testsupport::GameServer;

class BotsAgainstServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend_ = new testsupport::Backend(std::vector<uint32_t>{1});
    tools::fight::Options fo;
    fo.finishAfter = 200ms;
    backend_->StartFight(fo);
    game_ = new GameServer(*backend_);
    game_->Start();
    // The stream port opens last, once configuration and database are in place.
    up_ = game_->WaitServing();
  }
  static void TearDownTestSuite() {
    delete game_;
    delete backend_;
  }
  void SetUp() override {
    ASSERT_TRUE(up_) << "the game server did not open its stream port:\n" << game_->child()->err();
    std::string err;
    auto r = tools::bots::Rules::FromFolder(testsupport::SourceDir() + "/config", &err);
    ASSERT_TRUE(r) << err;
    rules_ = std::make_unique<tools::bots::Rules>(std::move(*r));
  }

  tools::bots::Options options(const std::string& prefix) {
    tools::bots::Options o;
    o.target = "127.0.0.1:" + std::to_string(game_->tcpPort());
    o.prefix = tools::bots::DefaultPrefix() + prefix;
    o.quiet = true;
    o.timeoutMs = 15000;
    return o;
  }

  static inline testsupport::Backend* backend_ = nullptr;
  static inline GameServer* game_ = nullptr;
  static inline bool up_ = false;
  std::unique_ptr<tools::bots::Rules> rules_;
};

TEST_F(BotsAgainstServer, EveryActionAnsweredByTheRules) {
  auto o = options("all-");
  o.players = 12;
  o.ramp = 1;
  o.duration = 6;
  o.mix = "levelup=3,star=2,rank=1,battle=3,fcbattle=1,reconnect=1,relogin=2";
  EXPECT_EQ(tools::bots::Run(o, *rules_), 0) << "violations: see the table above";
}

// Many logins at once, then the same accounts again while their roles are cached.
TEST_F(BotsAgainstServer, LoginsOfNewAndCachedRoles) {
  auto o = options("burst-");
  o.players = 60;
  o.ramp = 0;
  o.duration = 2;
  o.mix = "relogin=1,reconnect=1";
  EXPECT_EQ(tools::bots::Run(o, *rules_), 0);
}

// Actions that last well past the time-out in total, each answered within it: the time-out of a
// request is re-armed by the next, and none is reported.
TEST_F(BotsAgainstServer, AnsweredRequestsNeverTimeOutHoweverLongThePlay) {
  auto o = options("long-");
  o.players = 4;
  o.ramp = 0;
  // Long enough for a sanitizer build on a busy machine to answer each request, short enough that
  // the play lasts more than twice as long.
  o.duration = 9;
  o.timeoutMs = 4000;
  o.mix = "levelup=1";
  EXPECT_EQ(tools::bots::Run(o, *rules_), 0);
}

// A server that takes streams and never answers: every login times out, and is reported so.
class SilentService final : public pb::SrvService::CallbackService {
  grpc::ServerBidiReactor<pb::SrvMsg, pb::SrvMsg>* SrvSrv(grpc::CallbackServerContext*) override {
    // Made on one of the library's threads and ended on another: the lock orders the two where
    // ThreadSanitizer can see it (the library's own ordering is invisible to it).
    class Reader final : public grpc::ServerBidiReactor<pb::SrvMsg, pb::SrvMsg> {
     public:
      Reader() {
        std::lock_guard lk(mu_);
        StartRead(&in_);
      }
      ~Reader() override { std::lock_guard lk(mu_); }
      void OnReadDone(bool ok) override {
        std::lock_guard lk(mu_);
        if (ok) {
          StartRead(&in_);
        } else {
          Finish(grpc::Status::OK);
        }
      }
      void OnDone() override { delete this; }

     private:
      std::mutex mu_;
      pb::SrvMsg in_;
    };
    return new Reader;
  }
};

TEST(BotsAgainstSilentServer, UnansweredLoginsAreReportedAsTimeouts) {
  SilentService service;
  int port = 0;
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&service);
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server);
  std::string err;
  auto rules = tools::bots::Rules::FromFolder(testsupport::SourceDir() + "/config", &err);
  ASSERT_TRUE(rules) << err;

  tools::bots::Options o;
  o.target = "127.0.0.1:" + std::to_string(port);
  o.prefix = tools::bots::DefaultPrefix() + "silent-";
  o.quiet = true;
  o.players = 3;
  o.ramp = 0;
  o.duration = 1.5;
  o.timeoutMs = 400;
  ::testing::internal::CaptureStdout();
  const int code = tools::bots::Run(o, *rules);
  const std::string out = ::testing::internal::GetCapturedStdout();
  server->Shutdown(std::chrono::system_clock::now() + 5s);
  EXPECT_EQ(code, 1) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("timeout=([0-9]+)"))) << out;
  EXPECT_GE(std::stoi(m[1]), 3) << "each player's login times out:\n" << out;
}

}  // namespace
