#include "game/configs/configs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/cfgs/registry.h"
#include "com/cfgs/testing.h"
#include "pb/msg_cfg_auto.pb.h"
#include "pb/msg_config.pb.h"
#include "testsupport/log_capture.h"

namespace {

using com::cfgs::test::Table;
using testsupport::LogCapture;
namespace configs = game::configs;

// A main configuration whose every hero row carries `version` as its Type, so a reader can tell
// whether two rows came from the same store.
std::shared_ptr<pb::MsgOriginalCfgs> heroes(uint32_t version, int rows = 50) {
  auto cfgs = std::make_shared<pb::MsgOriginalCfgs>();
  auto* t = cfgs->add_tablecfgs();
  t->set_filename("HeroAttri");
  t->set_title("^MsgHeroCfg ID:ID T:Type");
  for (int i = 1; i <= rows; ++i) t->add_lines(std::to_string(i) + " " + std::to_string(version));
  return cfgs;
}

class Distribution : public ::testing::Test {
 protected:
  void SetUp() override { configs::testing::Reset(); }
  void TearDown() override {
    configs::testing::WaitUpdates();
    configs::testing::Reset();
    com::cfgs::testing::ResetRegistries();
  }
};

TEST_F(Distribution, NothingBeforeTheFirstLoad) {
  EXPECT_EQ(configs::MainConfig(), nullptr);
  EXPECT_EQ(configs::ActivityConfig(), nullptr);
  bool missing = false;
  EXPECT_EQ(configs::CfgRecord<pb::MsgHeroCfg>("HeroAttri", 1, [&] { missing = true; }), nullptr);
  EXPECT_FALSE(missing);  // no store yet: the caller logs nothing
}

TEST_F(Distribution, LookupsReadTheCurrentStore) {
  ASSERT_TRUE(configs::UpdateMainConfig(*heroes(7)));
  auto hero = configs::CfgRecord<pb::MsgHeroCfg>("HeroAttri", 3u);
  ASSERT_NE(hero, nullptr);
  EXPECT_EQ(hero->type(), 7u);
  bool missing = false;
  EXPECT_EQ(configs::CfgRecord<pb::MsgHeroCfg>("HeroAttri", 999, [&] { missing = true; }), nullptr);
  EXPECT_TRUE(missing);
  EXPECT_EQ(configs::CfgRecord<pb::MsgItemCfg>("HeroAttri", 3), nullptr);  // another record type
  EXPECT_EQ(configs::ActivityConfig(), nullptr);                           // the other holder is apart
}

TEST_F(Distribution, AReaderKeepsTheStoreItHolds) {
  ASSERT_TRUE(configs::UpdateMainConfig(*heroes(1)));
  auto oldStore = configs::MainConfig();
  auto oldHero = configs::CfgRecord<pb::MsgHeroCfg>("HeroAttri", 1);
  ASSERT_TRUE(configs::UpdateMainConfig(*heroes(2)));
  EXPECT_NE(configs::MainConfig(), oldStore);
  EXPECT_EQ(configs::CfgRecord<pb::MsgHeroCfg>("HeroAttri", 1)->type(), 2u);
  oldStore.reset();
  // The record alone keeps its store alive, unchanged.
  ASSERT_TRUE(configs::UpdateMainConfig(*heroes(3)));
  EXPECT_EQ(oldHero->type(), 1u);
  EXPECT_EQ(oldHero->id(), 1u);
}

// Readers on other threads always see whole stores while new ones are published.
TEST_F(Distribution, ConcurrentReadersSeeCompleteStores) {
  ASSERT_TRUE(configs::UpdateMainConfig(*heroes(1)));
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, reads{0};
  auto reader = [&] {
    while (!stop.load()) {
      auto store = configs::MainConfig();
      const auto* a = store->GetRecord<pb::MsgHeroCfg>("HeroAttri", 1);
      const auto* b = store->GetRecord<pb::MsgHeroCfg>("HeroAttri", 50);
      if (a == nullptr || b == nullptr || a->type() != b->type()) ++mixed;
      auto held = configs::CfgRecord<pb::MsgHeroCfg>("HeroAttri", 25);
      uint32_t before = held->type();
      std::this_thread::yield();
      if (held->type() != before) ++mixed;
      ++reads;
    }
  };
  std::thread r1(reader), r2(reader);
  for (uint32_t v = 2; v <= 40; ++v) ASSERT_TRUE(configs::UpdateMainConfig(*heroes(v)));
  while (reads.load() < 100) std::this_thread::yield();
  stop = true;
  r1.join();
  r2.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(configs::CfgRecord<pb::MsgHeroCfg>("HeroAttri", 1)->type(), 40u);
}

TEST_F(Distribution, InitWaitsForBothConfigurations) {
  LogCapture log;
  auto done = std::async(std::launch::async, [] { configs::Init(); });
  // Two main pushes are still only one of the two configurations.
  configs::onMainConfigPush(heroes(1), 0);
  configs::onMainConfigPush(heroes(2), 0);
  configs::testing::WaitUpdates();
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  configs::onActivityConfigPush(std::make_shared<pb::MsgOriginalCfgs>(), 0);
  done.get();  // returns now
  EXPECT_NE(configs::MainConfig(), nullptr);
  EXPECT_NE(configs::ActivityConfig(), nullptr);
  EXPECT_TRUE(log.Has("Config all load begin..."));
  EXPECT_TRUE(log.Has("yyact config all load finish..."));
}

TEST_F(Distribution, InitReturnsAtOnceWhenBothAreLoaded) {
  ASSERT_TRUE(configs::UpdateMainConfig(*heroes(1)));
  ASSERT_TRUE(configs::UpdateActivityConfig(pb::MsgOriginalCfgs()));
  configs::Init();  // must not block
  SUCCEED();
}

TEST_F(Distribution, EveryPushReplacesTheWholeStore) {
  LogCapture log;
  configs::onMainConfigPush(heroes(1), 0);
  configs::testing::WaitUpdates();
  ASSERT_NE(configs::CfgRecord<pb::MsgHeroCfg>("HeroAttri", 1), nullptr);
  // An empty push publishes a store without tables.
  configs::onMainConfigPush(std::make_shared<pb::MsgOriginalCfgs>(), 0);
  configs::testing::WaitUpdates();
  ASSERT_NE(configs::MainConfig(), nullptr);
  EXPECT_TRUE(configs::MainConfig()->conf_tables.empty());
  EXPECT_EQ(configs::CfgRecord<pb::MsgHeroCfg>("HeroAttri", 1), nullptr);
  // No body: nothing happens.
  configs::onMainConfigPush(nullptr, 0);
  configs::testing::WaitUpdates();
  std::string text = log.Text();
  size_t n = 0;
  for (size_t at = 0; (at = text.find("Config all load finish...", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 2u);
}

// A table with an unusable .key is refused: the running server keeps its configuration.
TEST_F(Distribution, ABadKeyRejectsThePush) {
  LogCapture log;
  auto bad = heroes(2);
  *bad->add_tablecfgs() = Table("HeroLevel", "^MsgHeroLevelCfg T:Type L:Level .key:0,x", {"1 1"});

  // At start-up nothing is published, so Init keeps waiting for a good one.
  configs::onMainConfigPush(bad, 0);
  configs::testing::WaitUpdates();
  EXPECT_EQ(configs::MainConfig(), nullptr);
  EXPECT_TRUE(log.Has("Parser Configs Key Error: table HeroLevel column \".key:0,x\""));

  ASSERT_TRUE(configs::UpdateMainConfig(*heroes(1)));
  EXPECT_FALSE(configs::UpdateMainConfig(*bad));
  EXPECT_EQ(configs::CfgRecord<pb::MsgHeroCfg>("HeroAttri", 1)->type(), 1u);
  EXPECT_TRUE(log.Has("configuration rejected, the current one stays"));
}

// Overlapping pushes: the one that arrived last stays, even when an earlier one finishes later.
TEST_F(Distribution, TheLaterArrivalWinsOverlappingPushes) {
  std::mutex mu;
  std::condition_variable cv;
  bool slowStarted = false, release = false;
  com::cfgs::RegisterAfterLoad([&](com::cfgs::ConfigStore& s) {
    if (!s.IniString("slow")) return;
    std::unique_lock l(mu);
    slowStarted = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  auto slow = heroes(1);
  auto* kv = slow->add_inicfg();
  kv->set_key("slow");
  kv->set_value("1");
  configs::onMainConfigPush(slow, 0);
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return slowStarted; });
  }
  configs::onMainConfigPush(heroes(2), 0);  // arrives later, finishes first
  while (configs::MainConfig() == nullptr) std::this_thread::yield();
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  configs::testing::WaitUpdates();
  EXPECT_EQ(configs::CfgRecord<pb::MsgHeroCfg>("HeroAttri", 1)->type(), 2u);
}

// Applied on the caller, a push is in place (or refused) when its handler returns, and it was built
// on the handler's own task.
TEST_F(Distribution, PushesAppliedOnTheCallerAreDoneWhenTheHandlerReturns) {
  LogCapture log;
  std::thread::id builtOn;
  com::cfgs::RegisterAfterLoad([&](com::cfgs::ConfigStore&) { builtOn = std::this_thread::get_id(); });
  configs::testing::ApplyPushesOnCaller(true);
  configs::onMainConfigPush(heroes(4), 0);
  auto hero = configs::CfgRecord<pb::MsgHeroCfg>("HeroAttri", 1);
  ASSERT_NE(hero, nullptr);
  EXPECT_EQ(hero->type(), 4u);
  EXPECT_EQ(builtOn, std::this_thread::get_id());
  auto bad = heroes(5);
  *bad->add_tablecfgs() = Table("HeroLevel", "^MsgHeroLevelCfg T:Type L:Level .key:0,x", {"1 1"});
  configs::onMainConfigPush(bad, 0);
  EXPECT_TRUE(log.Has("configuration rejected, the current one stays"));
  EXPECT_EQ(configs::CfgRecord<pb::MsgHeroCfg>("HeroAttri", 1)->type(), 4u);
  configs::onActivityConfigPush(std::make_shared<pb::MsgOriginalCfgs>(), 0);
  EXPECT_NE(configs::ActivityConfig(), nullptr);
  configs::testing::ApplyPushesOnCaller(false);

  builtOn = {};
  configs::onMainConfigPush(heroes(6), 0);  // back on a task of its own
  configs::testing::WaitUpdates();
  EXPECT_EQ(configs::CfgRecord<pb::MsgHeroCfg>("HeroAttri", 1)->type(), 6u);
  EXPECT_NE(builtOn, std::this_thread::get_id());
}

}  // namespace
