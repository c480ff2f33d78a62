/*
 * Checks the item functions against small in-memory tables and a session whose queued messages can
 * be read back. The fixture builds a fresh role for each test, and most tests compare three views
 * of one call: the stored entry, the notices sent and the log text. Reading notices empties the
 * queue, so each read covers just the calls made since the previous one. Tests that swap or drop
 * the configuration do so midway, which shows that lookups follow the current tables.
 */
#include "game/logic/components/item/item.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "game/logic/components/testing.h"
#include "pb/msg_id_ser2cli.pb.h"
#include "testsupport/log_capture.h"

namespace game::logic::components::item {
namespace {

using testing::Body;
using testing::LoadTables;
using testing::Table;
using testsupport::LogCapture;

// Counts matches by resuming one character past each hit, so overlapping matches count too: "aa"
// occurs twice in "aaa".
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class ItemTest : public ::testing::Test {
 protected:
  // The reset comes first so that tables from an earlier test cannot leak in. NewComponent must
  // run before a test touches role->Data, because it creates that object and the helpers
  // dereference it unchecked.
  void SetUp() override {
    configs::testing::Reset();
    LoadTables({testing::GoodsList(), testing::SpecialItem()});
    role->Guid = 77;
    role->Comps[online::ComponentKind::Item] = NewComponent(*role);
    role->BoundSession = s.ses;
  }
  void TearDown() override { configs::testing::Reset(); }

  // The S2CItem notices sent since the last call, as (id, count).
  std::vector<std::pair<uint32_t, uint32_t>> notices() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& env : s.Sent()) {
      // A message with another id fails the test here, so the list cannot hide unexpected traffic.
      EXPECT_EQ(env.id(), pb::S2CItem);
      auto m = Body<pb::MsgItem>(env);
      out.emplace_back(m.id(), m.cnt());
    }
    return out;
  }
  // Reads the map directly to tell a missing entry (nullopt) from a stored 0, a difference that
  // Get flattens to 0.
  std::optional<uint32_t> entry(uint32_t id) const {
    auto it = role->Data->items().find(id);
    if (it == role->Data->items().end()) return std::nullopt;
    return it->second;
  }

  testing::TestSession s;
  std::shared_ptr<online::Role> role = std::make_shared<online::Role>();
};

using Notices = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(ItemTest, NewComponentGivesAnEmptyRoleItsItemMap) {
  online::Role bare;
  EXPECT_NE(NewComponent(bare), nullptr);
  ASSERT_NE(bare.Data, nullptr);
  EXPECT_TRUE(bare.Data->items().empty());
}

TEST_F(ItemTest, AddCountsUpSaturatesAndTellsTheNewCount) {
  struct Case {
    const char* name;
    std::optional<uint32_t> start;
    uint32_t add;
    uint32_t want;
    bool overflowLogged;
  };
  // The limit is approached from both sides: 4294967290 + 10 passes it and must be logged, while
  // 4294967290 + 5 lands exactly on 4294967295 and must not be.
  const std::vector<Case> cases = {
      {"a new item makes its entry", std::nullopt, 5, 5, false},
      {"an existing count grows", 7, 5, 12, false},
      {"passing the limit stops at it", 4294967290u, 10, 4294967295u, true},
      {"reaching the limit exactly is fine", 4294967290u, 5, 4294967295u, false},
      {"adding 0 at the limit", 4294967295u, 0, 4294967295u, false},
      {"adding 0 makes an entry of 0", std::nullopt, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    role->Data->mutable_items()->clear();
    if (c.start) (*role->Data->mutable_items())[1] = *c.start;
    // A capture per case keeps the overflow line of one case from satisfying or spoiling the check
    // of the next.
    LogCapture log;
    Add(1, c.add, pb::System, *role);
    EXPECT_EQ(entry(1), c.want);
    // Exactly one notice is expected in every case, even when adding 0 leaves the count as it was.
    EXPECT_EQ(notices(), (Notices{{1, c.want}}));
    EXPECT_EQ(log.Has("77 item 1 > maxuint32"), c.overflowLogged) << log.Text();
    if (c.overflowLogged) {
      // Only the matching line is searched for the level tag, so an error logged elsewhere cannot
      // make this pass.
      EXPECT_NE(testing::LineWith(log.Text(), "item 1 > maxuint32").find("ERRO"), std::string::npos);
    }
  }
}

TEST_F(ItemTest, AnItemMissingFromTheTableIsNotAdded) {
  {
    LogCapture log;
    Add(9, 5, pb::System, *role);
    EXPECT_FALSE(entry(9));
    EXPECT_TRUE(notices().empty());
    const std::string text = log.Text();
    const size_t lookup = text.find("can not find item cfg:9"), add = text.find("item 9 not in cfg");
    ASSERT_NE(lookup, std::string::npos) << text;
    ASSERT_NE(add, std::string::npos) << text;
    // Two lines are expected in this order because Cfg warns about the lookup before Add reports
    // its refusal.
    EXPECT_LT(lookup, add);
  }
  // Before the first configuration the lookup is silent; the add still says why it refused.
  configs::testing::Reset();
  LogCapture log;
  Add(1, 5, pb::System, *role);
  EXPECT_FALSE(entry(1));
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(log.Has("item 1 not in cfg")) << log.Text();
  EXPECT_FALSE(log.Has("can not find item cfg")) << log.Text();
}

TEST_F(ItemTest, DelTakesOnlyWhatTheRoleHoldsAndKeepsEmptyEntries) {
  struct Case {
    const char* name;
    std::optional<uint32_t> start;
    uint32_t del;
    bool ok;
    std::optional<uint32_t> after;
  };
  const std::vector<Case> cases = {
      {"more than held", 2, 3, false, 2},
      {"all of it leaves an entry of 0", 2, 2, true, 0},
      {"part of it", 5, 2, true, 3},
      {"from an item never held", std::nullopt, 1, false, std::nullopt},
      {"0 from an item never held", std::nullopt, 0, false, std::nullopt},
      {"0 from an entry of 0", 0, 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    role->Data->mutable_items()->clear();
    if (c.start) (*role->Data->mutable_items())[1] = *c.start;
    EXPECT_EQ(Del(1, c.del, pb::HeroUp, *role), c.ok);
    EXPECT_EQ(entry(1), c.after);
    // The after value is dereferenced just for successful cases, which all have one; refused cases
    // may hold nullopt and expect no notice.
    const Notices want = c.ok ? Notices{{1, *c.after}} : Notices{};
    EXPECT_EQ(notices(), want);
    EXPECT_EQ(Get(1, *role), c.after.value_or(0));
  }
}

TEST_F(ItemTest, EnoughNeedsAnEntryEvenForZero) {
  EXPECT_FALSE(Enough(1, 0, *role));
  (*role->Data->mutable_items())[1] = 0;
  EXPECT_TRUE(Enough(1, 0, *role));
  EXPECT_FALSE(Enough(1, 1, *role));
  (*role->Data->mutable_items())[1] = 4294967295u;
  // The largest count is compared as unsigned, so it must still satisfy a request for the same
  // amount.
  EXPECT_TRUE(Enough(1, 4294967295u, *role));
}

TEST_F(ItemTest, GoldIsTheItemTheSpecialItemTableNames) {
  EXPECT_EQ(SpecialItemId(pb::JinBi), 2u);
  AddGold(100, pb::System, *role);
  TakeGold(30, pb::HeroUp, *role);
  TakeGold(500, pb::HeroUp, *role);  // more than held: dropped quietly
  EXPECT_EQ(GoldCount(*role), 70u);
  // Three gold calls give two notices, 100 and then 100 - 30 = 70, since the refused removal of
  // 500 sends nothing.
  EXPECT_EQ(notices(), (Notices{{2, 100}, {2, 70}}));

  // Every call looks the gold item up afresh.
  LoadTables({testing::GoodsList(), Table("SpecialItem", "^MsgSpecialItemCfg Key ID:ID", {"JinBi 3"})});
  AddGold(1, pb::System, *role);
  // Gold now means item 3, so its count starts from nothing and reads 1, although the 70 units of
  // item 2 are still in the map.
  EXPECT_EQ(notices(), (Notices{{3, 1}}));
  EXPECT_EQ(GoldCount(*role), 1u);
}

TEST_F(ItemTest, WithoutAJinBiRowGoldIsItemZeroAndEachCallSaysSo) {
  // Item 0 needs its own GoodsList row here, or Add would refuse the id that a missing gold record
  // resolves to.
  LoadTables({Table("GoodsList", "^MsgItemCfg ID:ID Name:Name", {"0 zero", "2 gold"}),
              Table("SpecialItem", "^MsgSpecialItemCfg Key ID:ID", {"Other 2"})});
  (*role->Data->mutable_items())[0] = 50;
  LogCapture log;
  EXPECT_EQ(SpecialItemId(pb::JinBi), 0u);
  AddGold(5, pb::System, *role);
  TakeGold(15, pb::System, *role);
  EXPECT_EQ(GoldCount(*role), 40u);
  // Starting from 50 units of item 0, adding 5 gives 55 and taking 15 leaves 40.
  EXPECT_EQ(notices(), (Notices{{0, 55}, {0, 40}}));
  // One warning comes from each of the four lookups above: the direct call, AddGold, TakeGold and
  // GoldCount.
  EXPECT_EQ(count(log.Text(), "can not find Special item cfg:0"), 4u) << log.Text();

  // Before the first configuration: item 0 as well, without a word.
  configs::testing::Reset();
  LogCapture quiet;
  EXPECT_EQ(SpecialItemId(pb::JinBi), 0u);
  EXPECT_EQ(GoldCount(*role), 40u);
  EXPECT_FALSE(quiet.Has("Special item")) << quiet.Text();
}

TEST_F(ItemTest, PrizeGrantsOnlyGoodsWithAPositiveCount) {
  struct Case {
    const char* name;
    pb::EItemType mtype;
    int32_t oriname;
    int32_t count;
    Notices want;
  };
  const std::vector<Case> cases = {
      {"a good", pb::Good, 4, 3, {{4, 3}}},
      {"a hero", pb::Hero, 4, 3, {}},
      {"count 0", pb::Good, 4, 0, {}},
      {"a negative count", pb::Good, 4, -3, {}},
      {"a negative id is an unknown item", pb::Good, -1, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    role->Data->mutable_items()->clear();
    pb::CPriceItem p;
    p.set_mtype(c.mtype);
    p.set_oriname(c.oriname);
    p.set_count(c.count);
    // The negative id passes Prize's own checks and is stopped in Add, because 4294967295 has no
    // GoodsList row.
    Prize(p, pb::System, *role);
    EXPECT_EQ(notices(), c.want);
    // The map is cleared for each case, so equal sizes show that a refused prize leaves no entry
    // behind, not even one of 0.
    EXPECT_EQ(role->Data->items().size(), c.want.size());
  }
}

TEST_F(ItemTest, ARoleWithoutSessionChangesButHearsNothing) {
  // Only the role's pointer is dropped; the fixture still holds the session, so its queue can be
  // read to prove that nothing arrived.
  role->BoundSession.reset();
  Add(1, 5, pb::System, *role);
  EXPECT_EQ(entry(1), 5u);
  EXPECT_TRUE(s.Sent().empty());
}

}  // namespace
}  // namespace game::logic::components::item
