// The bots against the real game binary with its bus, the stand-in manage server and fight center,
// and MariaDB: a short run of every scripted action must see no violation of the rules.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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

}  // namespace
