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
#include "tools/manage/manage.h"
#include "tools/nsqd/daemon.h"

namespace {

using namespace std::chrono_literals;
namespace configs = game::configs;

std::string sampleDir(const char* sub = "") {
  const char* s = std::getenv("GAME_SOURCE_DIR");
  std::filesystem::path root = s != nullptr ? s : SOURCE_ROOT;
  return (root / "config" / sub).string();
}

// Waits for `ready` for at most `limit`; a bound on waiting, not a measurement.
template <class F>
bool eventually(F ready, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(ConfigOverBus, StartUpWaitsForTheManageServerAndTakesItsPushes) {
  tools::nsqd::Options o;
  o.tcpAddress = "127.0.0.1:0";
  o.httpAddress = "127.0.0.1:0";
  tools::nsqd::Daemon daemon(o);
  daemon.Start();

  auto& setup = game::setup::Setup;
  setup.ID = 7;
  setup.NSQ = daemon.TcpAddr();
  setup.NSQLookup = {daemon.HttpAddr()};
  game::bus::MakeSession();
  configs::RegisterManageHandles();
  game::bus::Subscribe();

  // The server asks before the manage server is there: the requests wait in the "manage" topic.
  // (A detached task: should the test fail, nothing waits for Init at the end.)
  std::packaged_task<void()> init([] { configs::Init(); });
  auto started = init.get_future();
  std::thread(std::move(init)).detach();
  EXPECT_EQ(started.wait_for(300ms), std::future_status::timeout);

  tools::manage::Options mo;
  mo.nsqd = daemon.TcpAddr();
  mo.lookupds = {daemon.HttpAddr()};
  mo.cfgDir = sampleDir();
  mo.yyactDir = sampleDir("yyact");
  tools::manage::Manage manage(mo);
  manage.Start();

  ASSERT_EQ(started.wait_for(60s), std::future_status::ready) << "no configuration arrived";
  started.get();
  auto hero = configs::CfgRecord<pb::MsgHeroCfg>("HeroAttri", 101);
  ASSERT_NE(hero, nullptr);
  ASSERT_NE(configs::CfgRecord<pb::MsgDBCfg>("dbcfg", 1), nullptr);
  ASSERT_NE(configs::YYAct(), nullptr);
  EXPECT_NE(configs::YYAct()->GetRecord<pb::MsgTripAward>("TripAward", 1), nullptr);
  EXPECT_EQ(manage.Servers(), std::set<uint32_t>{7});

  // A re-push replaces both stores; what a reader holds stays as it was.
  auto before = configs::Config();
  auto beforeAct = configs::YYAct();
  EXPECT_EQ(manage.PushAll(), 1u);
  EXPECT_TRUE(eventually([&] { return configs::Config() != before && configs::YYAct() != beforeAct; }, 30s));
  EXPECT_EQ(hero->id(), 101u);
  EXPECT_NE(configs::CfgRecord<pb::MsgHeroCfg>("HeroAttri", 101), hero);
  configs::testing::WaitUpdates();
}

}  // namespace
