// The start-up request and the pushes over a real bus: the local NSQ daemon, this server's bus
// session and the stand-in manage server serving the sample configuration folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "game/bus/bus.h"
#include "game/configs/configs.h"
#include "game/setup/setup.h"
#include "pb/msg_cfg_auto.pb.h"
#include "testsupport/bus_daemon.h"
#include "testsupport/eventually.h"
#include "testsupport/process.h"
#include "tools/manage/manage.h"
#include "tools/nsqd/daemon.h"

namespace {

using namespace std::chrono_literals;
namespace configs = game::configs;

TEST(ConfigOverBus, StartUpWaitsForTheManageServerAndTakesItsPushes) {
  auto daemon = testsupport::StartBusDaemon();

  auto& setup = game::setup::Setup;
  setup.ID = 7;
  setup.NSQ = daemon->TcpAddr();
  setup.NSQLookup = {daemon->HttpAddr()};
  game::bus::MakeSession();
  configs::RegisterConfigPushHandlers();
  game::bus::Subscribe();

  // The server asks before the manage server is there: the requests wait in the "manage" topic.
  // (A detached task: should the test fail, nothing waits for Init at the end.)
  std::packaged_task<void()> init([] { configs::Init(); });
  auto started = init.get_future();
  std::thread(std::move(init)).detach();
  EXPECT_EQ(started.wait_for(300ms), std::future_status::timeout);

  tools::manage::Options mo;
  mo.nsqd = daemon->TcpAddr();
  mo.lookupds = {daemon->HttpAddr()};
  mo.cfgDir = testsupport::SourceDir() + "/config";
  mo.yyactDir = testsupport::SourceDir() + "/config/yyact";
  tools::manage::Manage manage(mo);
  manage.Start();

  ASSERT_EQ(started.wait_for(60s), std::future_status::ready) << "no configuration arrived";
  started.get();
  auto hero = configs::CfgRecord<pb::MsgHeroCfg>("HeroAttri", 101);
  ASSERT_NE(hero, nullptr);
  ASSERT_NE(configs::CfgRecord<pb::MsgDBCfg>("dbcfg", 1), nullptr);
  ASSERT_NE(configs::ActivityConfig(), nullptr);
  EXPECT_NE(configs::ActivityConfig()->GetRecord<pb::MsgTripAward>("TripAward", 1), nullptr);
  EXPECT_EQ(manage.Servers(), std::set<uint32_t>{7});

  // A re-push replaces both stores; what a reader holds stays as it was.
  auto before = configs::MainConfig();
  auto beforeAct = configs::ActivityConfig();
  EXPECT_EQ(manage.PushAll(), 1u);
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return configs::MainConfig() != before && configs::ActivityConfig() != beforeAct; }, 30s));
  EXPECT_EQ(hero->id(), 101u);
  EXPECT_NE(configs::CfgRecord<pb::MsgHeroCfg>("HeroAttri", 101), hero);
  configs::testing::WaitUpdates();
}

}  // namespace
