/*
 * Drives the hero component with player requests and checks the role's stored data, the envelopes
 * sent back and the log lines. A fixture loads small configuration tables, and a test then fills
 * the role's data directly, calls start() to build the components and bind the session, and goes
 * through OnProto, Add, Del or the lookups. That order matters, because the component takes its
 * last guid from the heroes already stored. The table-driven tests reuse one role and clear its
 * data for each case. Refusals are checked by comparing the whole player data with a copy taken
 * before the request.
 */
#include "game/logic/components/hero/hero.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "game/logic/components/item/item.h"
#include "game/logic/components/testing.h"
#include "pb/msg_id_ser2cli.pb.h"
#include "testsupport/log_capture.h"

namespace game::logic::components::hero {
namespace {

using google::protobuf::util::MessageDifferencer;
using testing::Body;
using testing::Ids;
using testing::LoadTables;
using testing::Table;
using testsupport::LogCapture;

// Has to be the id that item::SpecialItemId(pb::JinBi) gives. The rank 3 row below names item 2 as
// its cost, and only when the two ids agree does rankUpNormal add cost and gold into one sum.
constexpr uint32_t kGold = 2;

// Hero 101 is type 1, job 1; hero 200 is of a type without levels. Type 1 levels 1 to 5 need 100
// each. Star 1 allows level 10 and costs 2 heroes of star 1 and 100 gold; star 2 allows level 2;
// star 3 has no row. Rank 1 of type 1, job 1 costs 5 of item 4 and 50 gold; rank 2 has no row; rank 3
// costs 30 of the gold item itself and 50 gold.
void loadHeroTables() {
  // The gaps are as much test data as the rows: no level 6, no star 3 and no rank 2. The .key
  // positions follow the order in which the lookups join their numbers, for example type, rank,
  // job for HeroPinJie. Item 5 gives 2147483648 experience a unit, so two units wrap to 0 in 32
  // bits.
  LoadTables({
      Table("GoodsList", "^MsgItemCfg ID:ID Name:Name Price:Price Param1:Param1",
            {"1 exp10 0 10", "2 gold 0 0", "3 exp1 0 1", "4 stone 0 0", "5 huge 0 2147483648"}),
      testing::SpecialItem(),
      Table("HeroAttri", "^MsgHeroCfg ID:ID Type:Type Job:Job", {"101 1 1", "200 9 1"}),
      Table("HeroLevel", "^MsgHeroLevelCfg Type:Type Level:Level NeedExp:NeedExp .key:0,1",
            {"1 1 100", "1 2 100", "1 3 100", "1 4 100", "1 5 100"}),
      Table("HeroStar",
            "^MsgHeroStarCfg Type:Type Star:Star LevelLimit:LevelLimit HeroCnt:HeroCnt HeroStar:HeroStar JinBi:JinBi "
            ".key:0,1",
            {"1 1 10 2 1 100", "1 2 2 2 1 100"}),
      Table("HeroPinJie",
            "^MsgHeroPinJieCfg Type:Type PinJie:PinJie Job:Job Cost:Cost CostCnt:CostCnt JinBi:JinBi .key:0,1,2",
            {"1 1 1 4 5 50", "1 3 1 2 30 50"}),
  });
}

// The defaults equal what Add gives a new hero, so makeHero(8) can stand as the complete expected
// result of an Add that hands out guid 8.
pb::MsgHero makeHero(uint32_t guid, uint32_t cfgID = 101, uint32_t star = 1, uint32_t level = 1, uint32_t exp = 0) {
  pb::MsgHero h;
  h.set_cfgid(cfgID);
  h.set_guid(guid);
  h.set_star(star);
  h.set_pinjie(1);
  h.set_level(level);
  h.set_exp(exp);
  return h;
}

pb::MsgItem makeItem(uint32_t id, uint32_t cnt) {
  pb::MsgItem m;
  m.set_id(id);
  m.set_cnt(cnt);
  return m;
}

// Holds one role and one test session. The role has data from SetUp on but no components, so
// requests and Add need start() first.
class HeroTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Starts without a store, so the lookups can read only the tables loaded on the next line.
    configs::testing::Reset();
    loadHeroTables();
    // This guid appears at the end of the log lines that OnProto writes for a request without its
    // part, which is why those tests look for 77.
    role->Guid = 77;
    role->Data = std::make_shared<pb::MsgPlayerData>();
  }
  void TearDown() override { configs::testing::Reset(); }

  // Builds the components from the data set up so far and binds the test session.
  void start() {
    // NewComponent scans the stored heroes for the largest guid, so heroes put in after this point
    // are not counted in LastHeroGuid. Calling start() again replaces both components, which lets
    // a loop of cases begin afresh.
    role->Comps[online::ComponentKind::Hero] = NewComponent(*role);
    role->Comps[online::ComponentKind::Item] = item::NewComponent(*role);
    // Without a bound session the role sends nothing, and s.Sent() would stay empty.
    role->BoundSession = s.ses;
  }
  // Writes the map directly: no answer is sent, LastHeroGuid does not move, and a hero under the
  // same guid is replaced. Cases use the replacement to spoil one hero of a valid setup.
  void put(const pb::MsgHero& h) { (*role->Data->mutable_heros())[h.guid()] = h; }
  // Sets the count and does not add to it: hold(kGold, 99) after hold(kGold, 150) leaves 99.
  void hold(uint32_t id, uint32_t cnt) { (*role->Data->mutable_items())[id] = cnt; }
  // Requires the guid to be present, as at() does not create an entry. The reference points into
  // the live data, so it shows later changes and must not be used after the hero is erased.
  const pb::MsgHero& hero(uint32_t guid) { return role->Data->heros().at(guid); }

  // Sent() hands over what has gathered since the last call and empties it, which the tests rely
  // on when they expect nothing after an earlier exchange.
  testing::TestSession s;
  std::shared_ptr<online::Role> role = std::make_shared<online::Role>();
};

// mutable_upreq creates the sub-message, so a request with an empty cost list still passes the
// has_upreq check in OnProto.
pb::MsgHeroProto levelUpReq(uint32_t guid, const std::vector<pb::MsgItem>& cost) {
  pb::MsgHeroProto m;
  m.set_op(pb::MsgHeroProto::LevelUp);
  m.mutable_upreq()->set_guid(guid);
  for (const auto& c : cost) *m.mutable_upreq()->add_cost() = c;
  return m;
}

// The last envelope must be the answer `op` with this hero.
void expectAnswer(const std::vector<pb::SrvMsg>& sent, pb::MsgHeroProto::Operator op, const pb::MsgHero& want) {
  // back() needs a non-empty vector. A failed ASSERT here leaves only this helper; the calling
  // test runs on.
  ASSERT_FALSE(sent.empty());
  ASSERT_EQ(sent.back().id(), pb::S2CHeroAck);
  auto ack = Body<pb::MsgHeroProto>(sent.back());
  EXPECT_EQ(ack.op(), op);
  // Compares the complete message, so a change to a field the case is not about also fails.
  EXPECT_TRUE(MessageDifferencer::Equals(ack.hero(), want)) << ack.hero().ShortDebugString();
  // Del alone fills the guid of the answer itself; elsewhere the guid travels inside the hero.
  EXPECT_EQ(ack.guid(), 0u);
  EXPECT_FALSE(ack.has_upreq() || ack.has_starreq() || ack.has_pinjiereq());
}

// A refused request: the role as it was, and only the answer `op` with hero 1 unchanged.
void expectRefused(const std::vector<pb::SrvMsg>& sent, const pb::MsgPlayerData& now, const pb::MsgPlayerData& before,
                   pb::MsgHeroProto::Operator op) {
  // Covers heroes and items together, so a refusal that has already taken a part of the price is
  // caught.
  EXPECT_TRUE(MessageDifferencer::Equals(now, before)) << now.ShortDebugString();
  // Exactly one envelope: an S2CItem notice or a Del answer would mean that something was
  // consumed.
  EXPECT_EQ(Ids(sent), (std::vector<uint32_t>{pb::S2CHeroAck}));
  // The hero is looked up under guid 1, so callers have to make their request for hero 1.
  expectAnswer(sent, op, before.heros().at(1));
}

TEST_F(HeroTest, ExperienceClimbsLevelsUntilALimitOrAMissingRow) {
  struct Case {
    const char* name;
    uint32_t level, star, exp;
    uint32_t item, cnt;  // what is fed
    uint32_t wantLevel, wantExp;
  };
  // NeedExp is 100 at levels 1 to 5. 30 + 171 = 201 exceeds 100, giving level 2 with 101 left; 101
  // exceeds 100 again, giving level 3 with 1 left, which is stored. At level 2 with limit 2, 150
  // still buys level 3, because the limit is looked at only after the gain; the remaining 50 is
  // dropped. From level 5, 150 reaches level 6, where no row exists, and the remainder is dropped
  // too.
  const std::vector<Case> cases = {
      {"30 + 50 stays below NeedExp", 1, 1, 30, 3, 50, 1, 80},
      {"30 + 70 is exactly NeedExp and does not level", 1, 1, 30, 3, 70, 1, 100},
      {"30 + 171 climbs two levels", 1, 1, 30, 3, 171, 3, 1},
      {"level 1 with limit 2: the rest is lost at the limit", 1, 2, 0, 3, 250, 2, 0},
      {"already at the limit still gains one level", 2, 2, 0, 3, 150, 3, 0},
      {"no row for the next level: the rest is lost", 5, 1, 0, 3, 150, 6, 0},
      {"no row for the star: the rest is lost", 1, 3, 0, 3, 150, 2, 0},
      {"Param1 x Cnt wraps to 0", 1, 1, 30, 5, 2, 1, 30},
      {"10 exp a unit", 1, 1, 0, 1, 15, 2, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    role->Data->Clear();
    put(makeHero(1, 101, c.star, c.level, c.exp));
    hold(c.item, c.cnt);
    // Comes after put and hold so that both components are built from this case's data.
    start();
    const auto req = levelUpReq(1, {makeItem(c.item, c.cnt)});
    OnProto(&req, *role);
    pb::MsgHero want = makeHero(1, 101, c.star, c.wantLevel, c.wantExp);
    EXPECT_TRUE(MessageDifferencer::Equals(hero(1), want)) << hero(1).ShortDebugString();
    auto sent = s.Sent();
    // The item is taken before the hero's answer goes out. This holds for the wrapping case as
    // well: the items are spent although the experience comes to 0.
    EXPECT_EQ(Ids(sent), (std::vector<uint32_t>{pb::S2CItem, pb::S2CHeroAck}));
    expectAnswer(sent, pb::MsgHeroProto::LevelUp, want);
  }
}

// heroLevelUp makes one pass that only checks and a second that takes, so a bad second entry must
// leave the first one untaken.
TEST_F(HeroTest, LevelUpChecksEveryCostBeforeTakingAny) {
  struct Case {
    const char* name;
    std::map<uint32_t, uint32_t> held;
    std::vector<pb::MsgItem> cost;
    std::map<uint32_t, uint32_t> after;                  // counts afterwards
    std::vector<std::pair<uint32_t, uint32_t>> notices;  // S2CItem before the answer
    // The hero is expected to stay at level 1, so a case may feed at most 100 experience.
    uint32_t wantExp;
    // Null where the case looks for no particular log line.
    const char* logged;
  };
  // Entries for one item are checked against their running sum: with 10 held, 6 passes but 6 + 6 =
  // 12 does not. The sum is kept in 64 bits, since 4294967295 + 1 would be 0 in 32 bits and seem
  // affordable. For two items the experience is 5 x 1 + 2 x 10 = 25.
  const std::vector<Case> cases = {
      {"second entry names an unknown item",
       {{3, 10}},
       {makeItem(3, 5), makeItem(9, 1)},
       {{3, 10}},
       {},
       0,
       "can not find item:9"},
      {"second entry names an item the role lacks",
       {{3, 10}},
       {makeItem(3, 5), makeItem(1, 1)},
       {{3, 10}},
       {},
       0,
       nullptr},
      {"second entry is short", {{3, 10}, {1, 1}}, {makeItem(3, 5), makeItem(1, 2)}, {{3, 10}, {1, 1}}, {}, 0, nullptr},
      {"one item twice, enough for one entry only",
       {{3, 10}},
       {makeItem(3, 6), makeItem(3, 6)},
       {{3, 10}},
       {},
       0,
       nullptr},
      {"one item twice past 2^32 in sum",
       {{3, 4294967295u}},
       {makeItem(3, 4294967295u), makeItem(3, 1)},
       {{3, 4294967295u}},
       {},
       0,
       nullptr},
      {"one item twice, enough for both",
       {{3, 12}},
       {makeItem(3, 6), makeItem(3, 6)},
       {{3, 0}},
       {{3, 6}, {3, 0}},
       12,
       nullptr},
      {"two items",
       {{3, 10}, {1, 2}},
       {makeItem(3, 5), makeItem(1, 2)},
       {{3, 5}, {1, 0}},
       {{3, 5}, {1, 0}},
       25,
       nullptr},
      {"an empty cost", {{3, 10}}, {}, {{3, 10}}, {}, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    role->Data->Clear();
    put(makeHero(1));
    for (const auto& [id, n] : c.held) hold(id, n);
    start();
    LogCapture log;
    const auto req = levelUpReq(1, c.cost);
    OnProto(&req, *role);
    // Copied into an ordered map because the protobuf map has no defined order. An item used up
    // remains as an entry with count 0, so the expected maps list it.
    const std::map<uint32_t, uint32_t> after(role->Data->items().begin(), role->Data->items().end());
    EXPECT_EQ(after, c.after);
    auto sent = s.Sent();
    // The extra one is the hero's answer, which is sent for a refused level-up too. The size has
    // to hold before the loop indexes into sent.
    ASSERT_EQ(sent.size(), c.notices.size() + 1);
    for (size_t i = 0; i < c.notices.size(); ++i) {
      ASSERT_EQ(sent[i].id(), pb::S2CItem);
      auto m = Body<pb::MsgItem>(sent[i]);
      EXPECT_EQ(m.id(), c.notices[i].first);
      EXPECT_EQ(m.cnt(), c.notices[i].second);
    }
    expectAnswer(sent, pb::MsgHeroProto::LevelUp, makeHero(1, 101, 1, 1, c.wantExp));
    if (c.logged) {
      EXPECT_TRUE(log.Has(c.logged)) << log.Text();
    }
  }
}

TEST_F(HeroTest, StarUpChecksInOrderAndConsumesEveryListedHero) {
  struct Case {
    const char* name;
    // Runs before start() and before the data is copied, so what it alters counts as the state a
    // refusal must preserve.
    std::function<void(HeroTest&, pb::MsgHeroStarUpReq&)> change;  // applied to a request that passes
    bool ok;
  };
  // Each failing case spoils one condition of a request that would otherwise pass. The first
  // argument of set_costhero is the position and the second the guid, so set_costhero(1, 2) lists
  // hero 2 twice. Counted by entries, that would reach HeroCnt 2 with a single hero, which is why
  // heroStarUp keeps a set of guids it has seen.
  const std::vector<Case> cases = {
      {"the baseline passes", [](HeroTest&, pb::MsgHeroStarUpReq&) {}, true},
      {"more than HeroCnt: all consumed",
       [](HeroTest& t, pb::MsgHeroStarUpReq& r) {
         // A third cost hero where the star asks for two: HeroCnt is a minimum, and the surplus
         // hero is consumed as well.
         t.put(makeHero(4));
         r.add_costhero(4);
       },
       true},
      {"the hero's configuration is missing", [](HeroTest& t, pb::MsgHeroStarUpReq&) { t.put(makeHero(1, 999)); },
       false},
      {"SpeceilCost is set", [](HeroTest&, pb::MsgHeroStarUpReq& r) { *r.mutable_speceilcost() = makeItem(4, 1); },
       false},
      {"no CostHero", [](HeroTest&, pb::MsgHeroStarUpReq& r) { r.clear_costhero(); }, false},
      {"no row for the hero's star", [](HeroTest& t, pb::MsgHeroStarUpReq&) { t.put(makeHero(1, 101, 3)); }, false},
      {"gold short", [](HeroTest& t, pb::MsgHeroStarUpReq&) { t.hold(kGold, 99); }, false},
      {"a cost hero the role does not have", [](HeroTest&, pb::MsgHeroStarUpReq& r) { r.set_costhero(1, 8); }, false},
      {"a cost hero below HeroStar", [](HeroTest& t, pb::MsgHeroStarUpReq&) { t.put(makeHero(3, 101, 0)); }, false},
      {"fewer than HeroCnt", [](HeroTest&, pb::MsgHeroStarUpReq& r) { r.mutable_costhero()->RemoveLast(); }, false},
      {"the raised hero pays for itself", [](HeroTest&, pb::MsgHeroStarUpReq& r) { r.set_costhero(1, 1); }, false},
      {"one cost hero listed twice", [](HeroTest&, pb::MsgHeroStarUpReq& r) { r.set_costhero(1, 2); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    role->Data->Clear();
    put(makeHero(1));
    put(makeHero(2));
    put(makeHero(3));
    hold(kGold, 150);
    pb::MsgHeroProto msg;
    msg.set_op(pb::MsgHeroProto::StarUp);
    auto* req = msg.mutable_starreq();
    req->set_guid(1);
    req->add_costhero(2);
    req->add_costhero(3);
    c.change(*this, *req);
    start();
    // A full copy, since OnProto changes *role->Data in place.
    const pb::MsgPlayerData before = *role->Data;
    OnProto(&msg, *role);
    auto sent = s.Sent();
    if (!c.ok) {
      expectRefused(sent, *role->Data, before, pb::MsgHeroProto::StarUp);
      continue;
    }
    // One Del answer per cost hero, in order, then the gold, then the raised hero.
    const int n = req->costhero_size();
    // n Del answers, one gold notice and one StarUp answer. The indexing below depends on this
    // size.
    ASSERT_EQ(sent.size(), static_cast<size_t>(n) + 2);
    for (int i = 0; i < n; ++i) {
      auto del = Body<pb::MsgHeroProto>(sent[i]);
      EXPECT_EQ(sent[i].id(), pb::S2CHeroAck);
      EXPECT_EQ(del.op(), pb::MsgHeroProto::Del);
      EXPECT_EQ(del.guid(), req->costhero(i));
      EXPECT_FALSE(del.has_hero());
      EXPECT_FALSE(role->Data->heros().contains(req->costhero(i)));
    }
    auto gold = Body<pb::MsgItem>(sent[n]);
    EXPECT_EQ(gold.id(), kGold);
    // 150 held less the 100 that star 1 costs.
    EXPECT_EQ(gold.cnt(), 50u);
    EXPECT_EQ(role->Data->heros().size(), 1u);
    EXPECT_EQ(hero(1).star(), 2u);
    expectAnswer(sent, pb::MsgHeroProto::StarUp, hero(1));
  }
}

// A rank whose cost item is gold itself needs the cost and the gold together: 79 of 80 is short.
TEST_F(HeroTest, RankUpPayingInGoldNeedsTheCostAndTheGoldTogether) {
  // The price is 30 + 50 = 80 of one item. Checked one by one, 79 would cover both 30 and 50, and
  // the shortage would show only after the first part was taken.
  for (uint32_t held : {79u, 80u}) {
    SCOPED_TRACE(held);
    role->Data->Clear();
    auto h = makeHero(1);
    h.set_pinjie(3);
    put(h);
    hold(kGold, held);
    pb::MsgHeroProto msg;
    // The type is left unset, which reads as Normal, the one type with a rule.
    msg.set_op(pb::MsgHeroProto::PinJieUp);
    msg.mutable_pinjiereq()->set_guid(1);
    start();
    OnProto(&msg, *role);
    EXPECT_EQ(hero(1).pinjie(), held == 80 ? 4u : 3u);
    EXPECT_EQ(role->Data->items().at(kGold), held == 80 ? 0u : held) << "nothing is taken from a short role";
  }
}

TEST_F(HeroTest, RankUpNeedsItsItemAndGoldAndOnlyTheNormalTypeHasARule) {
  struct Case {
    const char* name;
    std::function<void(HeroTest&, pb::MsgHeroPinJieUpReq&)> change;
    bool ok;
  };
  // The role holds exactly the price, 5 of item 4 and 50 gold, so one unit less of either is
  // refused. The two card types are refused although the price is there, which shows that the type
  // alone stops them.
  const std::vector<Case> cases = {
      {"the baseline passes", [](HeroTest&, pb::MsgHeroPinJieUpReq&) {}, true},
      {"the request's own Cost is not read",
       [](HeroTest&, pb::MsgHeroPinJieUpReq& r) { *r.mutable_cost() = makeItem(1, 999); }, true},
      {"the hero's configuration is missing", [](HeroTest& t, pb::MsgHeroPinJieUpReq&) { t.put(makeHero(1, 999)); },
       false},
      {"no row for the rank",
       [](HeroTest& t, pb::MsgHeroPinJieUpReq&) {
         auto h = makeHero(1);
         h.set_pinjie(2);
         t.put(h);
       },
       false},
      {"item short", [](HeroTest& t, pb::MsgHeroPinJieUpReq&) { t.hold(4, 4); }, false},
      {"gold short", [](HeroTest& t, pb::MsgHeroPinJieUpReq&) { t.hold(kGold, 49); }, false},
      {"ShengPinKa", [](HeroTest&, pb::MsgHeroPinJieUpReq& r) { r.set_type(pb::MsgHeroPinJieUpReq::ShengPinKa); },
       false},
      {"ZhiShengKa", [](HeroTest&, pb::MsgHeroPinJieUpReq& r) { r.set_type(pb::MsgHeroPinJieUpReq::ZhiShengKa); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    role->Data->Clear();
    put(makeHero(1));
    hold(4, 5);
    hold(kGold, 50);
    pb::MsgHeroProto msg;
    msg.set_op(pb::MsgHeroProto::PinJieUp);
    msg.mutable_pinjiereq()->set_guid(1);
    c.change(*this, *msg.mutable_pinjiereq());
    start();
    const pb::MsgPlayerData before = *role->Data;
    OnProto(&msg, *role);
    auto sent = s.Sent();
    if (!c.ok) {
      expectRefused(sent, *role->Data, before, pb::MsgHeroProto::PinJieUp);
      continue;
    }
    // The cost item is taken first, then the gold, and the answer follows.
    EXPECT_EQ(Ids(sent), (std::vector<uint32_t>{pb::S2CItem, pb::S2CItem, pb::S2CHeroAck}));
    EXPECT_EQ(role->Data->items().at(4), 0u);
    EXPECT_EQ(role->Data->items().at(kGold), 0u);
    EXPECT_EQ(hero(1).pinjie(), 2u);
    expectAnswer(sent, pb::MsgHeroProto::PinJieUp, hero(1));
  }
}

// The handlers look the hero up before they apply a rule. For StarUp this is also a precondition,
// as heroStarUp uses the hero it finds without checking it again.
TEST_F(HeroTest, RequestsForAMissingHeroOrWithoutTheirPartGetNoAnswer) {
  put(makeHero(1));
  hold(3, 10);
  start();
  pb::MsgHeroProto star, rank;
  star.set_op(pb::MsgHeroProto::StarUp);
  star.mutable_starreq()->set_guid(42);
  star.mutable_starreq()->add_costhero(1);
  rank.set_op(pb::MsgHeroProto::PinJieUp);
  rank.mutable_pinjiereq()->set_guid(42);
  for (const pb::MsgHeroProto& m : {levelUpReq(42, {makeItem(3, 1)}), star, rank}) {
    SCOPED_TRACE(m.ShortDebugString());
    LogCapture log;
    OnProto(&m, *role);
    EXPECT_TRUE(s.Sent().empty());
    EXPECT_TRUE(log.Has("can not find hero :42")) << log.Text();
  }
  // levelUp returned before it reached the costs, so the item offered to the absent hero is still
  // there.
  EXPECT_EQ(role->Data->items().at(3), 10u);

  struct Missing {
    pb::MsgHeroProto::Operator op;
    const char* line;
  };
  // Only the operation is set, so the matching has_ check fails. The texts must match the log
  // calls in OnProto character for character, with the role's guid at the end.
  for (const auto& c : {Missing{pb::MsgHeroProto::LevelUp, "recv MsgHeroProto without UpReq when LevelUp:77"},
                        Missing{pb::MsgHeroProto::StarUp, "recv MsgHeroProto without UpReq when StarUp:77"},
                        Missing{pb::MsgHeroProto::PinJieUp, "recv MsgHeroProto with without when PinJieUp:77"}}) {
    pb::MsgHeroProto m;
    m.set_op(c.op);
    LogCapture log;
    OnProto(&m, *role);
    EXPECT_TRUE(s.Sent().empty());
    EXPECT_TRUE(log.Has(c.line)) << log.Text();
  }

  // Add and Del are not requests a player makes; other messages are not ours.
  const pb::MsgHero before = hero(1);
  // Both operations fall to the default branch. Del with guid 1 names a hero that exists, so
  // acting on it would be noticed below.
  for (auto op : {pb::MsgHeroProto::Add, pb::MsgHeroProto::Del}) {
    pb::MsgHeroProto m;
    m.set_op(op);
    m.set_guid(1);
    *m.mutable_hero() = makeHero(9);
    OnProto(&m, *role);
  }
  // dynamic_cast gives null for a null pointer as well as for another message type, so this call
  // and the MsgItem one leave OnProto at the same check.
  OnProto(nullptr, *role);
  pb::MsgItem other;
  OnProto(&other, *role);
  EXPECT_TRUE(s.Sent().empty());
  EXPECT_EQ(role->Data->heros().size(), 1u);
  EXPECT_TRUE(MessageDifferencer::Equals(hero(1), before));
}

TEST_F(HeroTest, AddGivesTheNextGuidAfterTheLargestStored) {
  // Guids 3 and 7 leave a gap: the next guid is 8, one past the largest, not 4.
  put(makeHero(3));
  put(makeHero(7));
  start();
  EXPECT_EQ(ComponentOf(*role)->LastHeroGuid, 7u);
  const pb::MsgHero* added = Add(101, *role);
  ASSERT_NE(added, nullptr);
  const pb::MsgHero want = makeHero(8);
  EXPECT_TRUE(MessageDifferencer::Equals(hero(8), want)) << hero(8).ShortDebugString();
  auto sent = s.Sent();
  ASSERT_EQ(sent.size(), 1u);
  expectAnswer(sent, pb::MsgHeroProto::Add, want);

  // Guids only grow while the role is in memory, also past removed heroes.
  Del(8, *role);
  // Del does not lower LastHeroGuid, so after 8 is removed the next hero gets 9 and the old guid
  // is not given to a different hero.
  Add(101, *role);
  EXPECT_TRUE(role->Data->heros().contains(9));
  EXPECT_FALSE(role->Data->heros().contains(8));

  LogCapture log;
  // Discards the answers of the Del and Add above, so that the later check sees only what the
  // refused Add sends.
  s.Sent();
  EXPECT_EQ(Add(999, *role), nullptr);
  EXPECT_TRUE(log.Has("can not find hero cfg :999")) << log.Text();
  EXPECT_TRUE(s.Sent().empty());
  // Heroes 3, 7 and 9.
  EXPECT_EQ(role->Data->heros().size(), 3u);
}

// Stored data whose largest hero guid is the largest there is: a new guid would wrap to 0 and then
// to the guids of the heroes held, replacing them. The add is refused and every hero stays.
TEST_F(HeroTest, AddAfterTheLastGuidReplacesNoHero) {
  // Stars 5 and 4 mark these heroes: a new hero has star 1, so an overwrite would show.
  put(makeHero(0, 101, 5));
  put(makeHero(1, 101, 4));
  put(makeHero(4294967295u));
  start();
  LogCapture log;
  // Two calls, because a wrapping counter would hit guid 0 on the first and guid 1 on the second.
  EXPECT_EQ(Add(101, *role), nullptr);
  EXPECT_EQ(Add(101, *role), nullptr);
  EXPECT_TRUE(log.Has("role 77 has given out the last hero guid: hero 101 not added")) << log.Text();
  EXPECT_EQ(role->Data->heros().size(), 3u);
  EXPECT_EQ(hero(0).star(), 5u);
  EXPECT_EQ(hero(1).star(), 4u);
  EXPECT_TRUE(s.Sent().empty());
}

TEST_F(HeroTest, NewComponentOnARoleWithoutHeroesStartsAtOne) {
  start();
  EXPECT_EQ(ComponentOf(*role)->LastHeroGuid, 0u);
  Add(101, *role);
  EXPECT_TRUE(role->Data->heros().contains(1));
  // Without the component nothing is added.
  online::Role bare;
  // Gives the role data, so that the missing component is what makes Add return null; hero 101
  // itself is configured.
  bare.Data = std::make_shared<pb::MsgPlayerData>();
  EXPECT_EQ(Add(101, bare), nullptr);
  EXPECT_TRUE(bare.Data->heros().empty());
}

TEST_F(HeroTest, DelAnswersWithTheGuidEvenWhenAbsent) {
  put(makeHero(1));
  start();
  Del(1, *role);
  // Hero 5 was never there, yet the answer goes out as for hero 1.
  Del(5, *role);
  EXPECT_TRUE(role->Data->heros().empty());
  auto sent = s.Sent();
  ASSERT_EQ(sent.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    auto m = Body<pb::MsgHeroProto>(sent[i]);
    EXPECT_EQ(m.op(), pb::MsgHeroProto::Del);
    EXPECT_EQ(m.guid(), i == 0 ? 1u : 5u);
    EXPECT_FALSE(m.has_hero());
  }
}

TEST_F(HeroTest, LookupsNameTheTableAndTheKeyWhenARowIsMissing) {
  struct Case {
    // Wrapped in a function so that the lookup runs inside the loop, while that case's log capture
    // is in place.
    std::function<bool()> found;
    const char* line;
  };
  const std::vector<Case> cases = {
      {[] { return CfgHero(5) != nullptr; }, "not find cfg:5 from HeroAttri.txt"},
      {[] { return CfgHeroLevel(1, 99) != nullptr; }, "not find cfg:1,99 from HeroLevel.txt"},
      {[] { return CfgHeroStar(1, 99) != nullptr; }, "not find cfg:1,99 from HeroStar.txt"},
      {[] { return CfgHeroRank(1, 2, 3) != nullptr; }, "not find cfg:1,2,3 from HeroPinJie.txt"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_FALSE(c.found());
    EXPECT_TRUE(log.Has(c.line)) << log.Text();
  }
  // Rows that exist are found by the same joined keys, so the misses above come from absent rows
  // and not from keys that never match.
  ASSERT_NE(CfgHeroLevel(1, 3), nullptr);
  EXPECT_EQ(CfgHeroLevel(1, 3)->needexp(), 100u);
  ASSERT_NE(CfgHeroRank(1, 1, 1), nullptr);
  EXPECT_EQ(CfgHeroRank(1, 1, 1)->costcnt(), 5u);

  // With no store at all the lookups still return null, but the callback that logs the warning is
  // not run. This keeps the log quiet until a first configuration arrives.
  configs::testing::Reset();
  LogCapture log;
  for (const auto& c : cases) EXPECT_FALSE(c.found());
  EXPECT_FALSE(log.Has("not find")) << log.Text();
}

}  // namespace
}  // namespace game::logic::components::hero
