// The answer checker against answer sequences a server might send: the right ones pass, each
// wrong one is caught with the right kind. Rules come from the sample tables in config/.
#include "tools/bots/checker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pb/msg_base.pb.h"
#include "pb/msg_fight.pb.h"
#include "pb/msg_id_cli2ser.pb.h"
#include "pb/msg_id_ser2cli.pb.h"
#include "testsupport/process.h"
#include "tools/bots/player.h"
#include "tools/bots/stats.h"

namespace tools::bots {
namespace {

// The tables are loaded once, on the first call, and shared by every test, which works because
// callers get only a const reference. The object is allocated with new and never deleted, so no
// destructor runs at program exit.
const Rules& rules() {
  static const Rules* r = [] {
    std::string err;
    auto got = Rules::FromFolder(testsupport::SourceDir() + "/config", &err);
    EXPECT_TRUE(got) << err;
    return new Rules(std::move(*got));
  }();
  return *r;
}

// The envelope carries its body as plain bytes, so nothing ties the identifier to the body's type.
// The caller must pair them correctly, or the checker sees a Decode or Field finding instead of
// the case intended.
pb::SrvMsg env(uint32_t id, const google::protobuf::Message& body) {
  pb::SrvMsg m;
  m.set_id(id);
  m.set_msg(body.SerializeAsString());
  return m;
}

// `cnt` is the total held after the change, not the amount gained or lost. Taking 11 of 888, for
// example, is announced as 877.
pb::SrvMsg item(uint32_t id, uint32_t cnt) {
  pb::MsgItem m;
  m.set_id(id);
  m.set_cnt(cnt);
  return env(pb::S2CItem, m);
}

// The defaults describe the hero a login gives, so hero(1) is the gift hero with guid 1. Mind the
// argument order of guid, level, exp, star: hero(1, 2, 10) is level 2 with 10 exp, and hero(1, 1,
// 0, 2) is star 2.
pb::MsgHero hero(uint32_t guid, uint32_t level = 1, uint32_t exp = 0, uint32_t star = 1) {
  pb::MsgHero h;
  h.set_cfgid(101);
  h.set_guid(guid);
  h.set_star(star);
  h.set_pinjie(1);
  h.set_level(level);
  h.set_exp(exp);
  return h;
}

// Carries the whole hero as it stands after the operation. A refused operation is therefore
// written with the same `op` and the unchanged hero.
pb::SrvMsg heroAck(pb::MsgHeroProto::Operator op, const pb::MsgHero& h) {
  pb::MsgHeroProto m;
  m.set_op(op);
  *m.mutable_hero() = h;
  return env(pb::S2CHeroAck, m);
}

// A deletion names the hero by guid alone and has no hero body. It travels under the same
// identifier as the other hero answers, so a deletion in the place of another hero answer shows up
// as Field, not Order.
pb::SrvMsg heroDel(uint32_t guid) {
  pb::MsgHeroProto m;
  m.set_op(pb::MsgHeroProto::Del);
  m.set_guid(guid);
  return env(pb::S2CHeroAck, m);
}

// Builds the role both as a server would send it and as a Model stores it, so one helper serves
// for answers and for starting states.
pb::MsgPlayerData player(const std::string& acc, uint32_t guid, std::vector<pb::MsgHero> heros,
                         std::vector<std::pair<uint32_t, uint32_t>> items) {
  pb::MsgPlayerData p;
  p.set_guid(guid);
  p.set_account(acc);
  p.set_level(1);
  // Calling the mutable accessor marks the submessage as present although it stays empty. Presence
  // counts when messages are compared, so dropping this line would give a different role.
  p.mutable_fb();
  // Heroes are keyed by their own guid, so a repeated guid would replace the earlier hero instead
  // of adding one.
  for (const auto& h : heros) (*p.mutable_heros())[h.guid()] = h;
  for (auto [id, cnt] : items) (*p.mutable_items())[id] = cnt;
  return p;
}

// Login and reconnection answers share this body and differ only in the identifier, so the
// reconnection test passes S2CReConnAck as `id`.
pb::SrvMsg loginAck(const pb::MsgPlayerData& p, pb::LoginCode ret = pb::LCSuccess, uint32_t id = pb::S2CLoginAck) {
  pb::MsgLoginForCli m;
  m.set_ret(ret);
  *m.mutable_player() = p;
  return env(id, m);
}

// Takes the body bytes as given, for bodies our own encoder would not produce: malformed,
// reordered, repeated or empty ones.
pb::SrvMsg raw(uint32_t id, std::string body) {
  pb::SrvMsg m;
  m.set_id(id);
  m.set_msg(std::move(body));
  return m;
}

// Feeds `answers` to a matcher holding `due`: the first finding (with the index it came at), or
// none when every answer matched and nothing is left due.
struct Outcome {
  // Empty when no answer was objected to. That alone is not a pass, since answers may still be
  // due; `done` tells.
  std::optional<Violation> kind;
  // Equals the number of answers when there was no finding.
  size_t at = 0;
  // Meaningful only without a finding, because a finding empties the matcher and so makes it look
  // done.
  bool done = false;
};
// Stops at the first finding, since the matcher drops the rest of what was due and later answers
// would only be reported as follow-on errors.
Outcome feed(std::vector<Expected> due, const std::vector<pb::SrvMsg>& answers) {
  Matcher m;
  m.Add(std::move(due));
  for (size_t i = 0; i < answers.size(); ++i) {
    if (auto f = m.Feed(answers[i])) return {f->kind, i, m.Done()};
  }
  return {std::nullopt, answers.size(), m.Done()};
}

// Leaving out `want` means the answers must all match and also be complete. `at` is compared only
// when a violation is wanted.
struct Case {
  const char* name;
  std::vector<pb::SrvMsg> answers;
  std::optional<Violation> want = std::nullopt;
  size_t at = 0;  // index of the answer that breaks the rules
};

// Each case gets a new model, because planning a request already changes it and a second plan on
// the same model would expect other totals. The model is a named local, not a temporary, since the
// checks may write to it while the answers are fed.
void runCases(const std::function<std::vector<Expected>(Model&)>& plan, const std::function<Model()>& model,
              const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Model m = model();
    auto got = feed(plan(m), c.answers);
    EXPECT_EQ(got.kind, c.want) << c.name;
    if (c.want) {
      EXPECT_EQ(got.at, c.at) << c.name;
    } else {
      // Without this a sequence that stops too early would pass, as a missing answer raises no
      // finding by itself.
      EXPECT_TRUE(got.done) << c.name << ": answers missing";
    }
  }
}

// The state before the first login: the role is not known, it has no guid, and the highest hero
// guid is 0, so the first hero given is expected to have guid 1.
Model fresh(const std::string& acc = "a") {
  Model m;
  m.acc = acc;
  return m;
}

// A role that logged in once: 9999 gold, 888 of item 4, hero 1.
Model loggedIn() {
  Model m = fresh();
  m.known = true;
  // Must agree with the heroes below, as the next hero given is expected to have the guid after
  // this one, here 2.
  m.guidMax = 1;
  m.player = player("a", 77, {hero(1)}, {{1, 9999}, {4, 888}});
  return m;
}

// The gift is due in a fixed order: gold, item 4, the hero, then the role. Each bad case keeps the
// good answers up to the broken one, so `at` shows that the finding comes exactly there and not
// earlier.
TEST(Checker, FirstLoginAnswers) {
  const auto good = player("a", 77, {hero(1)}, {{1, 9999}, {4, 888}});
  auto noItem4 = good;
  noItem4.mutable_items()->erase(4);
  auto otherAcc = good;
  otherAcc.set_account("b");
  runCases(
      [](Model& m) {
        pb::SrvMsg req;
        return PlanLogin(m, rules(), &req);
      },
      [] { return fresh(); },
      {
          {"gift then the role",
           {item(1, 9999), item(4, 888), heroAck(pb::MsgHeroProto::Add, hero(1)), loginAck(good)}},
          {"answer before the gift", {loginAck(good)}, Violation::Order, 0},
          {"hero before item 4", {item(1, 9999), heroAck(pb::MsgHeroProto::Add, hero(1))}, Violation::Order, 1},
          {"wrong gold count", {item(1, 9998)}, Violation::Field, 0},
          {"hero with another guid",
           {item(1, 9999), item(4, 888), heroAck(pb::MsgHeroProto::Add, hero(2))},
           Violation::Field,
           2},
          {"role without item 4",
           {item(1, 9999), item(4, 888), heroAck(pb::MsgHeroProto::Add, hero(1)), loginAck(noItem4)},
           Violation::Field,
           3},
          {"role of another account",
           {item(1, 9999), item(4, 888), heroAck(pb::MsgHeroProto::Add, hero(1)), loginAck(otherAcc)},
           Violation::Field,
           3},
          {"refused",
           {item(1, 9999), item(4, 888), heroAck(pb::MsgHeroProto::Add, hero(1)), loginAck(good, pb::LCNoGame)},
           Violation::Field,
           3},
          {"garbage body", {raw(pb::S2CItem, "\xff\xff")}, Violation::Decode, 0},
          {"one message too many",
           {item(1, 9999), item(4, 888), heroAck(pb::MsgHeroProto::Add, hero(1)), loginAck(good), item(4, 1)},
           Violation::Unexpected,
           4},
      });
}

TEST(Checker, FirstLoginTeachesTheRoleAndTheNextLoginAddsToIt) {
  Model m = fresh();
  pb::SrvMsg req;
  // Feeding the answers is part of the setup: the role's guid is not known when the request is
  // planned and reaches `m` only through the check of the login answer.
  auto first = feed(PlanLogin(m, rules(), &req), {item(1, 9999), item(4, 888), heroAck(pb::MsgHeroProto::Add, hero(1)),
                                                  loginAck(player("a", 77, {hero(1)}, {{1, 9999}, {4, 888}}))});
  ASSERT_FALSE(first.kind);
  EXPECT_EQ(req.id(), uint32_t(pb::C2SLogin));
  // A fresh model has guid 0, so 77 can only have come from the answer.
  EXPECT_EQ(m.player.guid(), 77u);
  // A second login (hand-over or cached role) gives the gift again on top, and a second hero.
  const auto second = player("a", 77, {hero(1), hero(2)}, {{1, 19998}, {4, 1776}});
  // The expected totals build on what `m` holds: 9999 + 9999 = 19998 gold and 888 + 888 = 1776 of
  // item 4. The model function returns a copy of `m`, so no case affects the next one.
  runCases(
      [](Model& x) {
        pb::SrvMsg r;
        return PlanLogin(x, rules(), &r);
      },
      [&] { return m; },
      {
          {"gift on top", {item(1, 19998), item(4, 1776), heroAck(pb::MsgHeroProto::Add, hero(2)), loginAck(second)}},
          {"counts restarted", {item(1, 9999)}, Violation::Field, 0},
          {"role lost the first hero",
           {item(1, 19998), item(4, 1776), heroAck(pb::MsgHeroProto::Add, hero(2)),
            loginAck(player("a", 77, {hero(2)}, {{1, 19998}, {4, 1776}}))},
           Violation::Field,
           3},
          {"another guid",
           {item(1, 19998), item(4, 1776), heroAck(pb::MsgHeroProto::Add, hero(2)),
            loginAck(player("a", 78, {hero(1), hero(2)}, {{1, 19998}, {4, 1776}}))},
           Violation::Field,
           3},
      });
}

// The only answer due is the role itself, so a gift notice is already wrong by its identifier and
// gives Order, whatever its count.
TEST(Checker, ReconnectionAnswersTheRoleWithoutGrants) {
  const auto same = loggedIn().player;
  runCases(
      [](Model& m) {
        pb::SrvMsg req;
        return PlanReConn(m, &req);
      },
      loggedIn,
      {
          {"role as it was", {loginAck(same, pb::LCSuccess, pb::S2CReConnAck)}},
          {"gift on reconnection", {item(1, 19998)}, Violation::Order, 0},
          {"refused", {loginAck(same, pb::LCCanNotReConn, pb::S2CReConnAck)}, Violation::Field, 0},
      });
}

// The item notice comes before the hero: 888 - 11 = 877 left, then level 2 with 110 - 100 = 10
// exp. A hero left at level 1 with 110 exp is wrong too, since reaching the need must raise the
// level.
TEST(Checker, LevelUpTakesItemsAndClimbs) {
  // 11 units of item 4 give 110 exp: level 1 needs 100, so level 2 with 10 left over.
  runCases(
      [](Model& m) {
        pb::SrvMsg req;
        return PlanLevelUp(m, rules(), 1, 4, 11, &req);
      },
      loggedIn,
      {
          {"taken, then the hero", {item(4, 877), heroAck(pb::MsgHeroProto::LevelUp, hero(1, 2, 10))}},
          {"experience not carried over",
           {item(4, 877), heroAck(pb::MsgHeroProto::LevelUp, hero(1, 2, 0))},
           Violation::Field,
           1},
          {"exactly the need levels up",
           {item(4, 877), heroAck(pb::MsgHeroProto::LevelUp, hero(1, 1, 110))},
           Violation::Field,
           1},
          {"hero before the item", {heroAck(pb::MsgHeroProto::LevelUp, hero(1, 2, 10))}, Violation::Order, 0},
      });
  // More than held: nothing taken, the unchanged hero answered.
  runCases(
      [](Model& m) {
        pb::SrvMsg req;
        // 889 is one more than the 888 held, the smallest request that must be refused. The single
        // answer due is then the hero, so an item notice gives Order.
        return PlanLevelUp(m, rules(), 1, 4, 889, &req);
      },
      loggedIn,
      {
          {"refused", {heroAck(pb::MsgHeroProto::LevelUp, hero(1))}},
          {"taken anyway", {item(4, 0)}, Violation::Order, 0},
      });
}

// An answer is judged by the message its bytes decode to, not by the bytes: most answers are the
// expected encoding byte for byte, and the rest must still be decoded and compared.
TEST(Checker, AnswersAreJudgedByTheirMessageWhateverTheirBytes) {
  // Follows the item notice in the cases below, which shows that an accepted odd encoding leaves
  // the matcher ready for the next answer.
  const pb::SrvMsg levelled = heroAck(pb::MsgHeroProto::LevelUp, hero(1, 2, 10));
  // Item 4, count 877 (varint ED 06): fields 1 (08) and 2 (10).
  runCases(
      [](Model& m) {
        // 877 is 6 * 128 + 109, hence ED (109 with the continuation bit) and 06; EE 06 is 878. A
        // body ending at ED promises another byte and cannot be decoded. An empty body does
        // decode, to id 0 and count 0, so it is a Field finding. The appended 30 00 is field 6
        // with value 0. The strings are built with explicit lengths because a zero byte would
        // otherwise end them.
        pb::SrvMsg req;
        return PlanLevelUp(m, rules(), 1, 4, 11, &req);
      },
      loggedIn,
      {
          {"our encoder's bytes", {raw(pb::S2CItem, std::string("\x08\x04\x10\xED\x06", 5)), levelled}},
          {"fields in the other order", {raw(pb::S2CItem, std::string("\x10\xED\x06\x08\x04", 5)), levelled}},
          {"a field given twice, the last counts",
           {raw(pb::S2CItem, std::string("\x08\x09\x08\x04\x10\xED\x06", 7)), levelled}},
          {"an explicit zero is no field",
           {item(4, 877), raw(pb::S2CHeroAck, levelled.msg() + std::string("\x30\x00", 2))}},
          {"another count in the other order",
           {raw(pb::S2CItem, std::string("\x10\xEE\x06\x08\x04", 5)), levelled},
           Violation::Field,
           0},
          {"cut short", {raw(pb::S2CItem, std::string("\x08\x04\x10\xED", 4)), levelled}, Violation::Decode, 0},
          {"empty", {raw(pb::S2CItem, ""), levelled}, Violation::Field, 0},
      });
}

TEST(Checker, StarUpConsumesTheCostHeroAndGold) {
  auto twoHeroes = [] {
    Model m = loggedIn();
    // Kept in step with the hero added below, so that the highest guid matches the heroes held.
    m.guidMax = 2;
    (*m.player.mutable_heros())[2] = hero(2);
    return m;
  };
  Model probe = twoHeroes();
  // The raised hero must not be offered as its own cost, so only hero 2 qualifies. With hero 1
  // alone nothing is left to offer.
  ASSERT_EQ(StarCost(probe, rules(), 1), std::vector<uint32_t>{2});
  EXPECT_TRUE(StarCost(loggedIn(), rules(), 1).empty()) << "nobody to spare";
  // Star 1 of type 1 costs one hero of star 1 and 1000 gold.
  runCases(
      [](Model& m) {
        // The order due is the deletion, then gold at 9999 - 1000 = 8999, then the hero at star 2.
        // Skipping the gold puts a hero answer where an item notice is due, which is Order at
        // index 1.
        pb::SrvMsg req;
        return PlanStarUp(m, rules(), 1, {2}, &req);
      },
      twoHeroes,
      {
          {"consumed, paid, raised", {heroDel(2), item(1, 8999), heroAck(pb::MsgHeroProto::StarUp, hero(1, 1, 0, 2))}},
          {"gold not taken", {heroDel(2), heroAck(pb::MsgHeroProto::StarUp, hero(1, 1, 0, 2))}, Violation::Order, 1},
          {"not raised", {heroDel(2), item(1, 8999), heroAck(pb::MsgHeroProto::StarUp, hero(1))}, Violation::Field, 2},
      });
  // Paying with the raised hero itself changes nothing.
  runCases(
      [](Model& m) {
        // The deletion is reported as Field because it shares its identifier with the star-up
        // answer that is due; only the body tells them apart.
        pb::SrvMsg req;
        return PlanStarUp(m, rules(), 1, {1}, &req);
      },
      twoHeroes,
      {
          {"unchanged", {heroAck(pb::MsgHeroProto::StarUp, hero(1))}},
          {"consumed itself", {heroDel(1)}, Violation::Field, 0},
      });
}

TEST(Checker, RankUpWithoutTheStoneChangesNothing) {
  // Rank 1 of type 1, job 1 costs one of item 5, which the login gift does not hold.
  runCases(
      [](Model& m) {
        // The model has no entry for item 5, which counts as holding 0, so the one answer due is
        // the unchanged hero. 9499 is the gold that would remain after paying 500.
        pb::SrvMsg req;
        return PlanRankUp(m, rules(), 1, &req);
      },
      loggedIn,
      {
          {"unchanged", {heroAck(pb::MsgHeroProto::PinJieUp, hero(1))}},
          {"raised for free", {item(1, 9499)}, Violation::Order, 0},
      });
  // Holds 3 stones where one is needed, so the notice must say 2, which tells taking one from
  // taking all.
  auto withStone = [] {
    Model m = loggedIn();
    (*m.player.mutable_items())[5] = 3;
    return m;
  };
  pb::MsgHero ranked = hero(1);
  ranked.set_pinjie(2);
  runCases(
      [](Model& m) {
        // Stone and gold notices have the same identifier, so swapping them is found in the body
        // and gives Field, not Order.
        pb::SrvMsg req;
        return PlanRankUp(m, rules(), 1, &req);
      },
      withStone,
      {
          {"stone, gold, rank", {item(5, 2), item(1, 9499), heroAck(pb::MsgHeroProto::PinJieUp, ranked)}},
          {"gold first", {item(1, 9499)}, Violation::Field, 0},
      });
}

// `guidField` is the guid of the acknowledgement itself, apart from the one inside the role: 0 for
// a local battle, the role's guid (77) for one run by the fight center. `battleGuid` is left at 0
// for local battles.
pb::SrvMsg createAck(const Model& m, uint32_t region, std::vector<uint32_t> fighters, uint32_t sessionId,
                     uint32_t guidField, uint32_t battleGuid = 0) {
  pb::MsgBattleCreateAck ack;
  auto* st = ack.mutable_btstart();
  st->set_battleid(region);
  st->set_battleguid(battleGuid);
  auto* r = st->add_roles();
  r->set_sesid(sessionId);
  r->set_acc(m.acc);
  r->set_guid(m.player.guid());
  r->set_serverid(1);
  // Fighters keep the order of the request. Their guid is the position counted from 1, not the
  // configuration id, and only the first one is visible: {7, 9} gives guid 1 visible and guid 2
  // hidden.
  for (size_t i = 0; i < fighters.size(); ++i) {
    auto* f = r->add_fighters();
    f->set_id(fighters[i]);
    f->set_guid(uint32_t(i + 1));
    f->set_atk(10);
    f->set_def(1);
    f->set_hp(100);
    f->set_maxhp(100);
    f->set_speed(800);
    f->set_visible(i == 0);
  }
  ack.set_guid(guidField);
  return env(pb::BattleCreateAck, ack);
}

// The cases use 1 for an accepted request and 101 for one made without a battle.
pb::MsgBattleEnterAck enterAck(uint32_t code) {
  pb::MsgBattleEnterAck a;
  a.set_retcode(code);
  return a;
}
pb::MsgBattleLeaveAck leaveAck(uint32_t code) {
  pb::MsgBattleLeaveAck a;
  a.set_retcode(code);
  return a;
}

// Each tuple is type, id and count, kept in the order given. The last three arguments stay 0 for a
// local battle; a fight center result fills them with the role's guid, the region and the battle's
// guid from the acknowledgement.
pb::SrvMsg finish(uint32_t winner, std::vector<std::tuple<pb::EItemType, int, int>> items, uint32_t guid = 0,
                  uint32_t battle = 0, uint32_t battleGuid = 0) {
  pb::MsgBattleFinish f;
  auto* d = f.mutable_btfinish();
  d->set_winner(winner);
  d->set_guid(guid);
  d->set_battleid(battle);
  d->set_battleguid(battleGuid);
  for (auto [t, id, cnt] : items) {
    auto* it = d->add_items();
    it->set_mtype(t);
    // The item or hero id goes into `oriname`: 4 for the reward item, 101 for a hero.
    it->set_oriname(id);
    it->set_count(cnt);
  }
  return env(pb::BattleFinish, f);
}

TEST(Checker, LocalBattleCreateEnterLeave) {
  // Supplies only the account and guid for building answers; the plans work on models of their
  // own.
  const Model base = loggedIn();
  runCases(
      [](Model& m) {
        pb::SrvMsg req;
        return PlanBattleCreate(m, rules(), 1, {7, 9}, &req);
      },
      loggedIn,
      {
          {"start record", {createAck(base, 1, {7, 9}, 5, 0)}},
          {"second fighter visible", {createAck(base, 1, {7, 7}, 5, 0)}, Violation::Field, 0},
          {"no session", {createAck(base, 1, {7, 9}, 0, 0)}, Violation::Field, 0},
          {"role guid on a local battle", {createAck(base, 1, {7, 9}, 5, 77)}, Violation::Field, 0},
      });

  // From here one model goes through a whole battle. The steps depend on their order: creating
  // teaches the session and puts the role in a battle, which entering and leaving then rely on.
  Model m = loggedIn();
  pb::SrvMsg req;
  ASSERT_FALSE(feed(PlanBattleCreate(m, rules(), 1, {7, 9}, &req), {createAck(base, 1, {7, 9}, 5, 0)}).kind);
  EXPECT_EQ(m.sessionId, 5u) << "learned";
  // Session 5 was learned from the answer before, so 6 is refused although any nonzero session
  // would do for a first battle. The model still counts as being in a local battle, which the
  // cases below need.
  EXPECT_EQ(feed(PlanBattleCreate(m, rules(), 1, {7}, &req), {createAck(base, 1, {7}, 6, 0)}).kind, Violation::Field)
      << "the session changed on the same stream";
  runCases(
      [](Model& x) {
        // Two answers are due, the acknowledgement and then the start. A refusal with 101 is wrong
        // here because the model is in a battle.
        pb::SrvMsg r;
        return PlanBattleEnter(x, &r);
      },
      [&] { return m; },
      {
          {"entered and started", {env(pb::BattleEnterAck, enterAck(1)), env(pb::BattleStart, pb::MsgBattleStart())}},
          {"no start",
           {env(pb::BattleEnterAck, enterAck(1)), env(pb::BattleLeaveAck, leaveAck(1))},
           Violation::Order,
           1},
          {"refused", {env(pb::BattleEnterAck, enterAck(101))}, Violation::Field, 0},
      });
  runCases(
      [](Model& x) {
        // Winning with the role's own guid, 77, earns 100 of item 4. The notice gives the new
        // total, 888 + 100 = 988, while the finish record lists the 100 gained.
        pb::SrvMsg r;
        return PlanBattleLeave(x, rules(), 77, &r);
      },
      [&] { return m; },
      {
          {"left, rewarded, finished",
           {env(pb::BattleLeaveAck, leaveAck(1)), item(4, 988), finish(77, {{pb::Good, 4, 100}})}},
          {"finish before the reward",
           {env(pb::BattleLeaveAck, leaveAck(1)), finish(77, {{pb::Good, 4, 100}})},
           Violation::Order,
           1},
          {"winner lost",
           {env(pb::BattleLeaveAck, leaveAck(1)), item(4, 988), finish(0, {{pb::Good, 4, 100}})},
           Violation::Field,
           2},
          {"reward twice in the list",
           {env(pb::BattleLeaveAck, leaveAck(1)), item(4, 988), finish(77, {{pb::Good, 4, 100}, {pb::Good, 4, 100}})},
           Violation::Field,
           2},
      });
  // After leaving there is no battle: both answers are 101.
  ASSERT_FALSE(feed(PlanBattleLeave(m, rules(), 77, &req),
                    {env(pb::BattleLeaveAck, leaveAck(1)), item(4, 988), finish(77, {{pb::Good, 4, 100}})})
                   .kind);
  // Only the acknowledgement is due now, with no reward or finish after it.
  EXPECT_FALSE(feed(PlanBattleLeave(m, rules(), 0, &req), {env(pb::BattleLeaveAck, leaveAck(101))}).kind);
  EXPECT_FALSE(feed(PlanBattleEnter(m, &req), {env(pb::BattleEnterAck, enterAck(101))}).kind);
  // The reverse of the line above: accepting an entry is wrong once the model holds no battle.
  EXPECT_EQ(feed(PlanBattleEnter(m, &req), {env(pb::BattleEnterAck, enterAck(1))}).kind, Violation::Field);
}

TEST(Checker, FightCenterBattleResultGrantsEveryGoodItemThenTheReward) {
  const Model base = loggedIn();
  // Battle guid 9 is the server's choice and cannot be predicted. The result must repeat it, which
  // is why a result with 8 is refused below.
  const auto ack = createAck(base, 2, {101}, 5, 77, 9);
  auto plan = [](Model& m) {
    pb::SrvMsg req;
    return PlanBattleCreate(m, rules(), 2, {101}, &req);
  };
  // Item notices are collected and judged only when the result arrives, as the result names the
  // items. A missing notice is therefore found at the index of the result: with items 12 and 4
  // listed but only 4 announced, that is index 2. The role holds none of item 12, so its total
  // after the grant is 5.
  runCases(plan, loggedIn,
           {
               {"no items of its own", {ack, item(4, 988), finish(77, {{pb::Good, 4, 100}}, 77, 2, 9)}},
               // Item 12 is granted, the hero entry skipped; the reward comes last.
               {"items and a hero",
                {ack, item(12, 5), item(4, 988),
                 finish(77, {{pb::Good, 12, 5}, {pb::Hero, 101, 1}, {pb::Good, 4, 100}}, 77, 2, 9)}},
               {"an item notice missing",
                {ack, item(4, 988), finish(77, {{pb::Good, 12, 5}, {pb::Good, 4, 100}}, 77, 2, 9)},
                Violation::Order,
                2},
               {"reward not granted", {ack, finish(77, {{pb::Good, 4, 100}}, 77, 2, 9)}, Violation::Order, 1},
               {"result without the reward", {ack, finish(77, {}, 77, 2, 9)}, Violation::Field, 1},
               {"result of another battle",
                {ack, item(4, 988), finish(77, {{pb::Good, 4, 100}}, 77, 2, 8)},
                Violation::Field,
                2},
               {"acknowledgement without the role's guid", {createAck(base, 2, {101}, 5, 0, 9)}, Violation::Field, 0},
           });
}

// An empty body is the only good one. A kick with content has the right identifier and gives
// Field; another message gives Order.
TEST(Checker, KickHasNoBody) {
  pb::MsgItem body;
  body.set_id(1);
  EXPECT_FALSE(feed({ExpectKick()}, {raw(pb::Gm2GtKickRole, "")}).kind);
  EXPECT_EQ(feed({ExpectKick()}, {env(pb::Gm2GtKickRole, body)}).kind, Violation::Field);
  EXPECT_EQ(feed({ExpectKick()}, {item(1, 1)}).kind, Violation::Order);
}

TEST(Checker, ResyncLearnsTheRoleFromTheAnswer) {
  Model m = loggedIn();
  // Marks the role as lost, though the old data stays in the model; the checks below show that the
  // answer replaces it.
  m.known = false;
  pb::SrvMsg req;
  // The counts 3 and 4 and hero guid 5 do not follow from the old model, so they can be accepted
  // only if the checker learns them from the answers.
  const auto role = player("a", 77, {hero(1), hero(5)}, {{1, 3}, {4, 4}});
  ASSERT_FALSE(feed(PlanResync(m, rules(), &req),
                    {item(1, 3), item(4, 4), heroAck(pb::MsgHeroProto::Add, hero(5)), loginAck(role)})
                   .kind);
  EXPECT_TRUE(m.known);
  // Hero guids may have gaps: the highest one counts, not the number of heroes, which is 2 here.
  EXPECT_EQ(m.guidMax, 5u);
  EXPECT_EQ(Held(m, 4), 4u);
  EXPECT_EQ(feed(PlanResync(m, rules(), &req), {loginAck(role)}).kind, Violation::Order) << "grants still due first";
}

TEST(Mix, ParsesWeightsAndRefusesTheRest) {
  std::string err;
  auto m = Mix::Parse("levelup=2,fcbattle=1", &err);
  ASSERT_TRUE(m) << err;
  EXPECT_EQ(m->levelup, 2);
  EXPECT_EQ(m->fcbattle, 1);
  EXPECT_EQ(m->Total(), 3) << "names left out weigh nothing";
  // In turn: no value, a negative weight, a weight that is no number, an unknown name, and text
  // after a valid number.
  for (const char* bad : {"levelup", "levelup=-1", "levelup=x", "dance=1", "levelup=1x"}) {
    EXPECT_FALSE(Mix::Parse(bad, &err)) << bad;
  }
}

// With each value from 1 to 10000 added once, the quantile q lies at about q * 10000. Buckets keep
// only a range, so 7 percent is allowed: 350 around the median of 5000 and 693 around 9900. A
// histogram without samples must give 0.
TEST(Histogram, QuantilesWithinABucket) {
  Histogram h;
  for (uint64_t us = 1; us <= 10000; ++us) h.Add(us);
  const auto snap = h.Snapshot();
  EXPECT_NEAR(Histogram::Quantile(snap, 0.5), 5000, 5000 * 0.07);
  EXPECT_NEAR(Histogram::Quantile(snap, 0.99), 9900, 9900 * 0.07);
  EXPECT_EQ(Histogram::Quantile(Histogram().Snapshot(), 0.5), 0);
}

}  // namespace
}  // namespace tools::bots
