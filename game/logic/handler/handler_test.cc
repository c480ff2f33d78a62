/*
 * Tests the battle, GM order, grant and re-login handlers by calling them directly, with ports
 * that record sends and saves in place of the bus and the database. The fixture binds one role to
 * one session before a test and undoes both the binding and the ports afterwards. A test feeds in
 * a request or event, then compares the messages the session got, the role's data and the recorded
 * sends. Where an event should go to the offline store, the test installs its own poster and
 * removes it before the captured local list goes away.
 */
#include "game/logic/handler/handler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <vector>

#include "game/logic/components/hero/hero.h"
#include "game/logic/components/item/item.h"
#include "game/logic/components/testing.h"
#include "game/logic/role/role_lifecycle.h"
#include "game/logic/role/role_manager.h"
#include "game/network/event_table.h"
#include "game/online/events.h"
#include "game/online/registry.h"
#include "game/online/role.h"
#include "game/online/session.h"
#include "game/setup/setup.h"
#include "pb/msg.pb.h"
#include "pb/msg_base.pb.h"
#include "pb/msg_id_ser2cli.pb.h"
#include "pb/msg_id_ser2ser.pb.h"

namespace game::logic::handler {
namespace {

using components::testing::Body;
using components::testing::Ids;
using components::testing::SampleTable;
using components::testing::TestSession;

// Collects what the handlers send to other servers. The mutex guards the pushes; the tests read
// the lists without it, after the handler has returned.
struct Bus {
  std::mutex mu;
  std::vector<std::pair<uint32_t, std::string>> fc, manage;  // message id, encoded body
};

// Role 900 of account acc900 bound to session 41. grantsOpen and applied are the answers the grant
// code gets about the database, and a test changes them before calling a handler; saves and
// savedGrants count what SettleGrant asked for.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // CreateBattle copies this into the serverid of the start record, where 3 is expected back.
    setup::Setup.ID = 3;
    // The item, hero and region lookups read these tables. The tests rely on region 1 being local,
    // region 2 belonging to the fight center and region 999 being absent.
    components::testing::LoadTables(
        {SampleTable("GoodsList"), SampleTable("SpecialItem"), SampleTable("HeroAttri"), SampleTable("RegionList")});
    testing::Ports p;
    p.sendToFightCenter = [this](uint32_t id, const google::protobuf::Message& m) {
      std::lock_guard lk(bus.mu);
      bus.fc.emplace_back(id, m.SerializeAsString());
    };
    p.sendToManage = [this](uint32_t id, const google::protobuf::Message& m) {
      std::lock_guard lk(bus.mu);
      bus.manage.emplace_back(id, m.SerializeAsString());
    };
    // Captures this, not the value, so that a change of the field after SetUp still takes effect.
    // The same holds for applied.
    p.grantsOpen = [this] { return grantsOpen; };
    p.wasApplied = [this](std::string_view) { return applied; };
    p.saveNow = [this](online::Role& r) {
      ++saves;
      // SettleGrant adds the grant to the role before it asks for the save, so a grant counted
      // here went with that save.
      savedGrants += r.TakeUnsavedGrants().size();
    };
    // roles is null until a test sets it, so a handler that needs the role manager may run only
    // after that.
    p.roles = [this]() -> role::RoleMgr& { return *roles; };
    old_ = testing::SetPorts(p);
    auto data = std::make_shared<pb::MsgPlayerData>();
    data->set_guid(900);
    data->set_account("acc900");
    data->set_level(1);
    {
      // The role is made under the role manager's task scope. The inner braces end the scope
      // before the role is bound to the session.
      com::util::TaskScope asManager(role::RoleManagerTask());
      role = role::NewRole(data);
    }
    online::BindRole(role, ts.ses);
  }
  void TearDown() override {
    // Frees guid 900 and the session for the next test. In the hand-over test the role has already
    // been given up by this point.
    online::UnbindRole(role, ts.ses);
    // The ports hold pointers to this fixture, so they must be replaced before it is destroyed.
    testing::SetPorts(old_);
  }
  bool grantsOpen = true;
  // Three answers are possible: false for a new message, true for one applied before, and nullopt
  // when the database cannot say.
  std::optional<bool> applied = false;
  int saves = 0;
  size_t savedGrants = 0;

  pb::MsgBattleCreateReq createReq(uint32_t region, std::vector<uint32_t> fighters) {
    pb::MsgBattleCreateReq m;
    m.set_battleid(region);
    for (auto f : fighters) m.add_fighters(f);
    return m;
  }

  Bus bus;
  role::RoleMgr* roles = nullptr;  // where logins and hand-overs go
  TestSession ts{41};
  std::shared_ptr<online::Role> role;
  testing::Ports old_;
};

// Follows one local battle through its life: 101 while there is none, 1 while it exists, and 101
// again once the leave has cleared it.
TEST_F(HandlerTest, LocalBattleCreateEnterLeave) {
  // Enter and leave without a battle.
  onBattleEnterReq(std::make_shared<pb::MsgBattleEnterReq>(), ts.ses);
  onBattleLeaveReq(std::make_shared<pb::MsgBattleLeaveReq>(), ts.ses);
  // Sent hands over what arrived since the previous call, so the later checks list just the new
  // messages.
  auto sent = ts.Sent();
  ASSERT_EQ(Ids(sent), (std::vector<uint32_t>{pb::BattleEnterAck, pb::BattleLeaveAck}));
  EXPECT_EQ(Body<pb::MsgBattleEnterAck>(sent[0]).retcode(), 101u);
  EXPECT_EQ(Body<pb::MsgBattleLeaveAck>(sent[1]).retcode(), 101u);

  // Region 1 is local, so CreateBattle answers the client itself and nothing goes to the fight
  // center.
  onBattleCreateReq(std::make_shared<pb::MsgBattleCreateReq>(createReq(1, {7, 9})), ts.ses);
  sent = ts.Sent();
  ASSERT_EQ(Ids(sent), std::vector<uint32_t>{pb::BattleCreateAck});
  auto ack = Body<pb::MsgBattleCreateAck>(sent[0]);
  // A local battle is acknowledged with guid 0; the role's own guid is filled in when the answer
  // comes from the fight center.
  EXPECT_EQ(ack.guid(), 0u);
  EXPECT_EQ(ack.btstart().battleid(), 1u);
  ASSERT_EQ(ack.btstart().roles_size(), 1);
  const auto& me = ack.btstart().roles(0);
  EXPECT_EQ(me.sesid(), 41u);
  EXPECT_EQ(me.acc(), "acc900");
  EXPECT_EQ(me.guid(), 900u);
  EXPECT_EQ(me.serverid(), 3u);
  ASSERT_EQ(me.fighters_size(), 2);
  for (int i = 0; i < 2; ++i) {
    const auto& f = me.fighters(i);
    EXPECT_EQ(f.id(), i == 0 ? 7u : 9u);
    EXPECT_EQ(f.guid(), static_cast<uint32_t>(i + 1));
    EXPECT_EQ(f.visible(), i == 0);
    EXPECT_EQ(f.atk(), 10u);
    EXPECT_EQ(f.def(), 1u);
    EXPECT_EQ(f.hp(), 100u);
    EXPECT_EQ(f.maxhp(), 100u);
    EXPECT_EQ(f.speed(), 800u);
  }
  EXPECT_TRUE(bus.fc.empty());
  ASSERT_TRUE(role->Battle);

  onBattleEnterReq(std::make_shared<pb::MsgBattleEnterReq>(), ts.ses);
  sent = ts.Sent();
  ASSERT_EQ(Ids(sent), (std::vector<uint32_t>{pb::BattleEnterAck, pb::BattleStart}));
  EXPECT_EQ(Body<pb::MsgBattleEnterAck>(sent[0]).retcode(), 1u);

  auto leave = std::make_shared<pb::MsgBattleLeaveReq>();
  leave->set_winner(2);
  // Taken before the leave, so the check measures the gain of 100 whatever the role held at the
  // start.
  const uint32_t before = components::item::Get(4, *role);
  onBattleLeaveReq(leave, ts.ses);
  sent = ts.Sent();
  // The item update sits between the two battle messages because FinishBattle grants the goods
  // before it sends the result.
  ASSERT_EQ(Ids(sent), (std::vector<uint32_t>{pb::BattleLeaveAck, pb::S2CItem, pb::BattleFinish}));
  EXPECT_EQ(Body<pb::MsgBattleLeaveAck>(sent[0]).retcode(), 1u);
  auto fin = Body<pb::MsgBattleFinish>(sent[2]).btfinish();
  EXPECT_EQ(fin.winner(), 2u);
  ASSERT_EQ(fin.items_size(), 1);
  EXPECT_EQ(fin.items(0).mtype(), pb::Good);
  EXPECT_EQ(fin.items(0).oriname(), 4);
  EXPECT_EQ(fin.items(0).count(), 100);
  EXPECT_EQ(components::item::Get(4, *role), before + 100);
  EXPECT_FALSE(role->Battle);

  // The same request once more: the battle is gone, so there is neither a result nor a second
  // reward.
  onBattleLeaveReq(leave, ts.ses);
  sent = ts.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Body<pb::MsgBattleLeaveAck>(sent[0]).retcode(), 101u);
}

// Each call trips a different guard: no fighters, unknown region, null message, no role on create
// and no role on enter.
TEST_F(HandlerTest, RequestsThatStartNoBattleGetNoAnswer) {
  onBattleCreateReq(std::make_shared<pb::MsgBattleCreateReq>(createReq(1, {})), ts.ses);     // no fighters
  onBattleCreateReq(std::make_shared<pb::MsgBattleCreateReq>(createReq(999, {7})), ts.ses);  // no region
  onBattleCreateReq(nullptr, ts.ses);
  TestSession stranger(42);  // no role
  onBattleCreateReq(std::make_shared<pb::MsgBattleCreateReq>(createReq(1, {7})), stranger.ses);
  // A session without a role gets no answer at all, unlike a role without a battle, which gets
  // 101.
  onBattleEnterReq(nullptr, stranger.ses);
  EXPECT_TRUE(ts.Sent().empty());
  EXPECT_TRUE(stranger.Sent().empty());
  EXPECT_FALSE(role->Battle);
  EXPECT_TRUE(bus.fc.empty());
}

// Region 2 sends the start record out through the port. The answer is then built by hand from that
// record and given to onBattleCreateAck.
TEST_F(HandlerTest, FightCenterBattleGoesOutAndItsAnswersComeBack) {
  onBattleCreateReq(std::make_shared<pb::MsgBattleCreateReq>(createReq(2, {5})), ts.ses);
  EXPECT_TRUE(ts.Sent().empty()) << "the client hears from the fight center";
  EXPECT_FALSE(role->Battle);
  ASSERT_EQ(bus.fc.size(), 1u);
  EXPECT_EQ(bus.fc[0].first, static_cast<uint32_t>(pb::Gm2FcBattleCreateReq));
  pb::MsgBattleStartData start;
  ASSERT_TRUE(start.ParseFromString(bus.fc[0].second));
  ASSERT_EQ(start.roles_size(), 1);
  // The session id travels with the record, since the answer is matched to a client by that id
  // alone.
  EXPECT_EQ(start.roles(0).sesid(), 41u);

  // 5002 for two registered sessions and one that is gone: each gets its own guid.
  TestSession s1(5001), s2(5002);
  // onBattleCreateAck finds sessions through the registry, so the two are entered here and taken
  // out again after the call.
  online::registerSession(5001, s1.ses);
  online::registerSession(5002, s2.ses);
  auto ack = std::make_shared<pb::MsgBattleStartData>(start);
  ack->mutable_roles(0)->set_sesid(5001);
  ack->mutable_roles(0)->set_guid(11);
  auto* gone = ack->add_roles();
  // No session has this id. It stands between the two live ones to show that the loop goes on
  // after a miss.
  gone->set_sesid(999999);
  gone->set_guid(12);
  auto* other = ack->add_roles();
  other->set_sesid(5002);
  other->set_guid(13);
  // The 9 is the sending server's id, which the handler does not use.
  onBattleCreateAck(ack, 9);
  online::unregisterSession(5001);
  online::unregisterSession(5002);
  for (auto* s : {&s1, &s2}) {
    auto sent = s->Sent();
    ASSERT_EQ(Ids(sent), std::vector<uint32_t>{pb::BattleCreateAck});
    auto got = Body<pb::MsgBattleCreateAck>(sent[0]);
    EXPECT_EQ(got.guid(), s == &s1 ? 11u : 13u);
    // Both clients get the whole record, including the role whose session is gone; just the guid
    // differs.
    EXPECT_EQ(got.btstart().roles_size(), 3);
  }
  // The entry that named session 41 was changed to 5001, so the fixture's own session is due
  // nothing.
  EXPECT_TRUE(ts.Sent().empty());
}

// The result holds 5 of item 12 and one hero. The goods and the added reward are granted, with one
// item update each, while the hero is listed in the result but not added to the role.
TEST_F(HandlerTest, FightCenterResultGrantsGoodsAndTheRewardButNoHero) {
  pb::MsgBattleFinishData data;
  data.set_guid(900);
  auto* a = data.add_items();
  a->set_mtype(pb::Good);
  a->set_oriname(12);
  a->set_count(5);
  auto* h = data.add_items();
  h->set_mtype(pb::Hero);
  h->set_oriname(101);
  h->set_count(1);
  const size_t heroes = role->Data->heros_size();
  // No grant is attached, so SettleGrant returns without asking for a save.
  online::Event e{online::BattleFinish, std::make_shared<pb::MsgBattleFinishData>(data), nullptr};
  onBattleFinishEvent(e, ts.ses, role);
  auto sent = ts.Sent();
  ASSERT_EQ(Ids(sent), (std::vector<uint32_t>{pb::S2CItem, pb::S2CItem, pb::BattleFinish}));
  auto fin = Body<pb::MsgBattleFinish>(sent[2]).btfinish();
  // Two received items plus the reward, which is appended last and so sits at index 2.
  ASSERT_EQ(fin.items_size(), 3);
  EXPECT_EQ(fin.items(2).oriname(), 4);
  EXPECT_EQ(components::item::Get(12, *role), 5u);
  EXPECT_EQ(components::item::Get(4, *role), 100u);
  EXPECT_EQ(static_cast<size_t>(role->Data->heros_size()), heroes);
  EXPECT_EQ(std::dynamic_pointer_cast<const pb::MsgBattleFinishData>(e.Data)->items_size(), 2)
      << "the shared event data is not changed";

  onBattleFinishEvent(e, ts.ses, nullptr);  // no bound role: nothing
  EXPECT_TRUE(ts.Sent().empty());
}

// Builds an order for role 900. Tests that need a role that is not online overwrite the player id
// afterwards.
pb::MsgGMTask order(pb::MsgGMTask::ETaskId type, const std::string& cmd, const std::string& params) {
  pb::MsgGMTask o;
  o.set_mtype(type);
  o.set_mcmd(cmd);
  o.set_mplayerid(900);
  o.set_params(params);
  return o;
}

TEST_F(HandlerTest, SetLevelTakesOnlyStrictDecimalsFrom1To255) {
  struct Case {
    std::string params;
    // Since the level is reset to 1 before each case, a wanted 1 means the order was refused. The
    // sign in "+7" is allowed. For the twenty nines the parser stops adding digits at 9999999999,
    // so the value cannot overflow and fails the check against 255.
    uint32_t want;
  } cases[] = {{"255", 255}, {"256", 1}, {"0", 1},  {"-3", 1}, {"12a", 1},
               {"", 1},      {" 5", 1},  {"+7", 7}, {"-", 1},  {"99999999999999999999", 1}};
  for (const auto& c : cases) {
    role->Data->set_level(1);
    handleGMOrder(order(pb::MsgGMTask::RoleCmd, "setlevel", c.params), *role);
    EXPECT_EQ(role->Data->level(), c.want) << "\"" << c.params << "\"";
  }
  EXPECT_TRUE(ts.Sent().empty()) << "a level change is not announced";
}

TEST_F(HandlerTest, AddItemGrantsHeroesAndGoods) {
  const int heroes = role->Data->heros_size();
  // The heroes are added one at a time, which gives the three hero acknowledgements expected at
  // the end.
  handleGMOrder(order(pb::MsgGMTask::RoleCmd, "additem", "mtype: Hero oriname: 101 count: 3"), *role);
  EXPECT_EQ(role->Data->heros_size(), heroes + 3);
  handleGMOrder(order(pb::MsgGMTask::RoleCmd, "additem", "mtype: Hero oriname: 101 count: 0"), *role);
  EXPECT_EQ(role->Data->heros_size(), heroes + 3);
  // Goods need a count above zero, so -2 changes nothing.
  handleGMOrder(order(pb::MsgGMTask::RoleCmd, "additem", "mtype: Good oriname: 4 count: -2"), *role);
  // Commands are compared exactly: the different capitals make this an unknown command, which is
  // ignored.
  handleGMOrder(order(pb::MsgGMTask::RoleCmd, "AddItem", "mtype: Good oriname: 4 count: 10"), *role);
  EXPECT_EQ(components::item::Get(4, *role), 0u);
  // Text format also takes an enum by its number, and 3 is the number of Good, so the 10 pieces
  // arrive.
  handleGMOrder(order(pb::MsgGMTask::RoleCmd, "additem", "mtype: 3 oriname: 4 count: 10"), *role);
  EXPECT_EQ(components::item::Get(4, *role), 10u);
  // Fields before a parse error are kept.
  handleGMOrder(order(pb::MsgGMTask::RoleCmd, "additem", "mtype: Good oriname: 4 count: 6 bogus: 1"), *role);
  // The unknown field stops the parser after the count was merged, so 6 more are added to the 10.
  EXPECT_EQ(components::item::Get(4, *role), 16u);
  // Three messages for the three heroes, then one for each of the two goods orders that took
  // effect; the refused orders send nothing.
  EXPECT_EQ(Ids(ts.Sent()),
            (std::vector<uint32_t>{pb::S2CHeroAck, pb::S2CHeroAck, pb::S2CHeroAck, pb::S2CItem, pb::S2CItem}));
}

// An answer needs both the SearchCmd type and the exact command "role". The second and third
// orders each miss one of these, so a single message is recorded.
TEST_F(HandlerTest, SearchRoleAnswersTheStoredData) {
  role->Data->set_level(17);
  handleGMOrder(order(pb::MsgGMTask::SearchCmd, "role", ""), *role);
  handleGMOrder(order(pb::MsgGMTask::SearchCmd, "roles", ""), *role);
  handleGMOrder(order(pb::MsgGMTask::SystemCmd, "role", ""), *role);
  ASSERT_EQ(bus.manage.size(), 1u);
  EXPECT_EQ(bus.manage[0].first, static_cast<uint32_t>(pb::Gm2MaRoleData));
  pb::MsgPlayerData got;
  ASSERT_TRUE(got.ParseFromString(bus.manage[0].second));
  EXPECT_EQ(got.guid(), 900u);
  EXPECT_EQ(got.level(), 17u);
}

// A GM order travels as an event: to the bound session while the role is online, to the offline
// store otherwise.
TEST_F(HandlerTest, GMOrderReachesTheOnlineRoleOrIsStored) {
  // Receives the events meant for the offline store, together with the guid they were posted for.
  std::vector<std::pair<online::Event, uint32_t>> stored;
  online::SetOfflineEventPoster([&](online::Event e, uint32_t guid) { stored.emplace_back(std::move(e), guid); });
  auto o = std::make_shared<pb::MsgGMTask>(order(pb::MsgGMTask::RoleCmd, "setlevel", "9"));
  o->set_mplayerid(901);  // not online here
  // Guid 901 is bound to no session, so PostToRole passes the event to the poster. The bus message
  // id given here comes back in the event's grant.
  auto out = onManageGMOrder(o, 1, com::mq::Delivery{"0123456789abcdef", 1});
  EXPECT_EQ(out.kind, com::mq::Outcome::Kind::FinishWhen) << "finished only once stored";
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_TRUE(stored[0].first.grant);
  EXPECT_EQ(stored[0].first.grant->BusMsgId, "0123456789abcdef");
  EXPECT_EQ(stored[0].second, 901u);
  EXPECT_EQ(stored[0].first.Type, online::GMOrder);
  // The poster refers to the local list, so it is removed as soon as the call it serves is over.
  online::SetOfflineEventPoster(nullptr);
  EXPECT_EQ(role->Data->level(), 1u);

  // The order acts on the role passed in as bound. The player id, still 901 here, matters only
  // when there is no bound role.
  onGMOrder(online::Event{online::GMOrder, o, nullptr}, ts.ses, role);
  EXPECT_EQ(role->Data->level(), 9u);
  stored.clear();
  online::SetOfflineEventPoster([&](online::Event e, uint32_t guid) { stored.emplace_back(std::move(e), guid); });
  auto later = std::make_shared<pb::MsgGMTask>(order(pb::MsgGMTask::RoleCmd, "setlevel", "3"));
  later->set_mplayerid(900);
  // Guid 900 still names session 41, the very session that reports no role, so posting it to the
  // role again would lead back here. RerouteWithoutRole therefore hands it to the offline store.
  onGMOrder(online::Event{online::GMOrder, later, nullptr}, ts.ses, nullptr);  // the role was given up meanwhile
  online::SetOfflineEventPoster(nullptr);
  EXPECT_EQ(role->Data->level(), 9u);
  ASSERT_EQ(stored.size(), 1u) << "not dropped: stored for the role's next login";
  EXPECT_EQ(stored[0].second, 900u);
}

// A hero grant whose count is beyond what a role holds is refused at once, not looped over.
TEST_F(HandlerTest, AHeroGrantPastWhatARoleHoldsIsRefused) {
  const size_t before = role->Data->heros_size();
  // 2000000000 still fits a signed 32-bit count, so parsing succeeds and it is the limit of 10000
  // heroes that refuses the order. The sum with the heroes already held is taken in 64 bits.
  handleGMOrder(order(pb::MsgGMTask::RoleCmd, "additem", "mtype: Hero oriname: 101 count: 2000000000"), *role);
  EXPECT_EQ(static_cast<size_t>(role->Data->heros_size()), before);
  handleGMOrder(order(pb::MsgGMTask::RoleCmd, "additem", "mtype: Hero oriname: 101 count: 3"), *role);
  EXPECT_EQ(static_cast<size_t>(role->Data->heros_size()), before + 3) << "a sensible count still works";
}

// A bus message that changes a role is taken only when it can be made durable, once.
TEST_F(HandlerTest, GrantsAreTakenOnlyWhenTheyCanBeMadeDurable) {
  using Kind = com::mq::Outcome::Kind;
  // open and applied are what the ports will answer; want, counts and posted are the expected
  // result. counts is compared for a requeue alone, so its value in the other rows has no effect.
  struct Case {
    const char* what;
    bool open;
    std::optional<bool> applied;
    Kind want;
    bool counts;  // for a requeue
    bool posted;
  };
  // The rows follow the order of the checks in TakeGrant: grants open, an answer from the
  // database, applied before, and last the message that is posted.
  const Case cases[] = {
      {"database not open yet", false, false, Kind::Requeue, false, false},
      {"database cannot say", true, std::nullopt, Kind::Requeue, false, false},
      {"applied before (redelivered after a crash)", true, true, Kind::Finish, true, false},
      {"new", true, false, Kind::FinishWhen, true, true},
  };
  for (const auto& c : cases) {
    grantsOpen = c.open;
    applied = c.applied;
    std::vector<online::Event> stored;
    online::SetOfflineEventPoster([&](online::Event e, uint32_t) { stored.push_back(std::move(e)); });
    auto o = std::make_shared<pb::MsgGMTask>(order(pb::MsgGMTask::RoleCmd, "setlevel", "5"));
    o->set_mplayerid(777);  // not online: the event would be stored
    auto out = onManageGMOrder(o, 1, com::mq::Delivery{"fedcba9876543210", 1});
    online::SetOfflineEventPoster(nullptr);
    EXPECT_EQ(out.kind, c.want) << c.what;
    if (c.want == Kind::Requeue) {
      EXPECT_EQ(out.countsAsAttempt, c.counts) << c.what;
      // A delay of zero would let the message circle between the bus and a server that is still
      // waiting.
      EXPECT_GT(out.delay.count(), 0) << c.what;
    }
    EXPECT_EQ(stored.size(), c.posted ? 1u : 0u) << c.what;
    if (c.want == Kind::FinishWhen) {
      ASSERT_TRUE(out.durable);
      // Peek stays empty while the outcome is open. It holds true or false once the grant is
      // settled.
      EXPECT_FALSE(out.durable->Peek()) << "not durable before it is written";
      // The list holds the last reference to the grant, so clearing it destroys the grant. The
      // completion lives on in the outcome and can still be asked.
      stored.clear();  // the stored event (and its grant) is dropped unwritten
      EXPECT_EQ(out.durable->Peek(), std::optional<bool>(false)) << "a dropped grant reports failure";
    }
  }
}

// A grant applied to an online role is saved at once, with the grant in the save.
TEST_F(HandlerTest, AnAppliedGrantIsSavedAtOnce) {
  auto o = std::make_shared<pb::MsgGMTask>(order(pb::MsgGMTask::RoleCmd, "setlevel", "4"));
  o->set_mplayerid(900);
  online::Event e{online::GMOrder, o, nullptr};
  // Attached by hand, in the way TakeGrant does for a bus message. Without a grant SettleGrant
  // would return before the save.
  e.grant = std::make_shared<online::Grant>("0000000000000001", std::make_shared<com::util::Completion>());
  onGMOrder(e, ts.ses, role);
  EXPECT_EQ(role->Data->level(), 4u);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(savedGrants, 1u);
}

// A stored event delivered twice (a second load before the first one's save was written) is
// applied once.
TEST_F(HandlerTest, AStoredEventIsAppliedOnce) {
  auto data = std::make_shared<pb::MsgBattleFinishData>();
  data->set_guid(900);
  // Each round makes a new grant with the same stored uid, as two loads of one stored row would.
  // The role recognises the uid, not the grant object.
  for (int i = 0; i < 2; ++i) {
    online::Event e{online::BattleFinish, data, nullptr};
    e.grant = online::Grant::ForStoredOp("6b1c7e52-0d7e-4c1b-9f3e-6f1e2d3c4b5a");
    onBattleFinishEvent(e, ts.ses, role);
  }
  EXPECT_EQ(components::item::Get(4, *role), 100u) << "one reward of 100, not two";
  // The second round ends in AlreadyApplied, ahead of SettleGrant, so it asks for no save either.
  EXPECT_EQ(saves, 1);
}

// A re-login hand-over reaches the session that holds the account: it is kicked, gives up the
// account's role and tells the manager it did. A request for an account the session no longer
// holds (it logged in under another one since) leaves its player and its role alone; the manager
// hands the account over from where it is now.
TEST_F(HandlerTest, AHandOverGivesUpOnlyTheAccountsOwnRole) {
  // The re-login events below go through the event table, so the handlers must be registered
  // first.
  RegisterEventHandlers();
  struct Posted {
    uint32_t ses;
    online::GameEvent type;
    std::shared_ptr<online::Role> role;
  };
  std::vector<Posted> posted;
  // Session 41 holds the account and 77 is the session that wants it. The manager is told that no
  // other session exists.
  const std::set<uint32_t> live{41, 77};
  role::RoleMgr::Ports mp;
  // Reports that loading has begun. The row itself is delivered by hand in the load helper.
  mp.loadRole = [](const std::string&, uint32_t) { return true; };
  mp.saveRole = [](online::Role&) {};
  // Events from the manager are recorded and not delivered, so what session 77 would receive can
  // be read from the list.
  mp.postToSession = [&](uint32_t ses, online::Event e) {
    posted.push_back({ses, e.Type, e.role});
    return true;
  };
  mp.sessionExists = [&](uint32_t ses) { return live.count(ses) > 0; };
  mp.sendToAccount = [](uint32_t, const google::protobuf::Message&) {};
  mp.now = [] { return int64_t{1000}; };
  // For acc900 the manager gets the fixture's role, so that it and session 41 share one object.
  // Another account gets a new role.
  mp.newRole = [&](std::shared_ptr<pb::MsgPlayerData> d) {
    return d->account() == "acc900" ? role : role::NewRole(std::move(d));
  };
  role::RoleMgr mgr(mp, role::RoleMgr::Stepped{});
  // Points the handlers at this local manager. The pointer is cleared at the end of the test,
  // before the manager goes out of scope.
  roles = &mgr;
  // Takes an account through a login on session 41: the request first, then the loaded row, with a
  // Sync after each so that the next step finds its effect in place.
  auto load = [&](const std::string& acc, uint32_t guid) {
    pb::MsgLogin login;
    login.set_acc(acc);
    mgr.RequestLogin(login, 41);
    mgr.Sync();
    auto row = std::make_shared<pb::MsgPlayerData>();
    row->set_account(acc);
    row->set_guid(guid);
    mgr.OnLoadRoleData(row, 41);
    mgr.Sync();
  };
  // Gives session 41 the hand-over request for an account, with 77 as the session to receive it,
  // and lets the manager work through the reply.
  auto reLogin = [&](const std::string& acc) {
    auto msg = std::make_shared<pb::MsgReLogin>();
    msg->set_acc(acc);
    msg->set_sesid(77);
    ASSERT_FALSE(network::eventTable.handle(online::Event{online::RoleReLogin, msg}, ts.ses));
    mgr.Sync();
  };
  // Session 41 played "other" before it logged in as acc900: "other" went offline from it then.
  load("other", 901);
  mgr.RoleOffline("other", 41);
  load("acc900", 900);

  // Session 41 now plays acc900, so the accounts differ. The handler reports back to the manager
  // and returns before the kick and the unbinding.
  reLogin("other");
  EXPECT_TRUE(ts.Sent().empty()) << "the player of acc900 is not kicked";
  EXPECT_EQ(ts.ses->Role, role);
  EXPECT_EQ(role->BoundSession.lock(), ts.ses);
  EXPECT_EQ(online::SessionIdOfGuid(900), std::optional<uint32_t>(41));
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back().ses, 77u);
  EXPECT_EQ(posted.back().type, online::LoadRoleData);
  ASSERT_TRUE(posted.back().role);
  EXPECT_EQ(posted.back().role->Acc, "other");

  // The accounts match this time: the session asks the gateway for the kick, and unbinding clears
  // the session's role, the role's session and the guid's entry, which the following checks look
  // at one by one.
  reLogin("acc900");
  EXPECT_EQ(Ids(ts.Sent()), std::vector<uint32_t>{pb::Gm2GtKickRole});
  EXPECT_EQ(ts.ses->Role, nullptr);
  EXPECT_TRUE(role->BoundSession.expired());
  EXPECT_FALSE(online::SessionIdOfGuid(900).has_value());
  EXPECT_EQ(posted.back().ses, 77u);
  EXPECT_EQ(posted.back().type, online::LoadRoleData);
  // The very same object is passed on and not a reloaded copy, so changes that were not yet saved
  // move with it.
  EXPECT_EQ(posted.back().role, role) << "handed over from 41, which held it";
  roles = nullptr;
}

}  // namespace
}  // namespace game::logic::handler
