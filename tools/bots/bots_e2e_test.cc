// The bots against the real game binary with its bus, the stand-in manage server and fight center,
// and MariaDB: a short run of every scripted action must see no violation of the rules.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "pb/service.grpc.pb.h"
#include "tests/support/backend.h"
#include "tests/support/proc.h"
#include "tools/bots/run.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::TempDir;

class BotsAgainstServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend_ = new testsupport::Backend(std::vector<uint32_t>{1});
    tools::fight::Options fo;
    fo.finishAfter = 200ms;
    backend_->StartFight(fo);
    dir_ = new TempDir();
    port_ = testsupport::FreePort();
    dir_->write("setup.json", backend_->SetupJson(port_, testsupport::FreePort()));
    testsupport::SpawnOptions so;
    so.cwd = dir_->path();
    game_ = new Child(testsupport::BuiltProgram("game/game"), {}, so);
    // The stream port opens last, once configuration and database are in place.
    auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    up_ = testsupport::WaitFor(
        [&] { return ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::milliseconds(200)); }, 60s);
  }
  static void TearDownTestSuite() {
    delete game_;
    delete dir_;
    delete backend_;
  }
  void SetUp() override {
    ASSERT_TRUE(up_) << "the game server did not open its stream port:\n" << game_->err();
    std::string err;
    auto r = tools::bots::Rules::FromFolder(testsupport::SourceDir() + "/config", &err);
    ASSERT_TRUE(r) << err;
    rules_ = std::make_unique<tools::bots::Rules>(std::move(*r));
  }

  tools::bots::Options options(const std::string& prefix) {
    tools::bots::Options o;
    o.target = "127.0.0.1:" + std::to_string(port_);
    o.prefix = tools::bots::DefaultPrefix() + prefix;
    o.quiet = true;
    o.timeoutMs = 15000;
    return o;
  }

  static inline testsupport::Backend* backend_ = nullptr;
  static inline TempDir* dir_ = nullptr;
  static inline Child* game_ = nullptr;
  static inline int port_ = 0;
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
