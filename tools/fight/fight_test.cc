/*
 * Checks the two option parsers on their own, then the fight center end to end against a bus
 * daemon running in the test process. In the bus tests raw clients play the game servers: they
 * subscribe to their "game<ID>" topics, publish a creation on "fcenter" and read back the
 * acknowledgement and then the results. The fixture holds the daemon and the fight center, which
 * has to start after the daemon and go away before it. Packets are read in arrival order, so a
 * test has to take each one before it can look at the next.
 */
#include "tools/fight/fight.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "com/mq/packet.h"
#include "pb/msg_id_ser2ser.pb.h"
#include "testsupport/bus_daemon.h"
#include "tools/nsqd/daemon.h"
#include "tools/nsqd/raw_client.h"

namespace {

using namespace std::chrono_literals;
using tools::fight::ParseDelay;
using tools::fight::ParseItems;
using tools::nsqd::RawClient;

TEST(ParseItems, ReadsTypeIdAndCountOrNamesTheBadEntry) {
  struct Case {
    const char* text;
    std::vector<std::tuple<pb::EItemType, int32_t, int32_t>> want;  // empty with bad: an error
    bool bad = false;
  };
  const Case cases[] = {
      {"", {}},
      {"Good:12:5,Hero:101:1", {{pb::Good, 12, 5}, {pb::Hero, 101, 1}}},
      {" Good : 4 : 10 , 3:7:-2", {{pb::Good, 4, 10}, {pb::Good, 7, -2}}},  // spaces, type by number, any count
      {"Good:12", {}, true},
      {"Good:1:2:3", {}, true},
      {"Gold:1:1", {}, true},
      {"99:1:1", {}, true},
      {"Good:x:1", {}, true},
      {"Good:1:", {}, true},
      {"Good:4:1,", {}, true},
      {"Good:4:99999999999", {}, true},
  };
  for (const auto& c : cases) {
    // The one item put in beforehand also shows that success replaces the list: the empty text
    // must end with 0 items, not 1.
    std::vector<pb::CPriceItem> out(1);  // left as it is on an error
    auto err = ParseItems(c.text, out);
    if (c.bad) {
      ASSERT_TRUE(err) << c.text;
      // The same format hint is expected for every kind of mistake, from a missing field to a
      // count that does not fit in 32 bits.
      EXPECT_NE(err->find("want TYPE:ID:COUNT"), std::string::npos) << *err;
      EXPECT_EQ(out.size(), 1u) << c.text;
      continue;
    }
    ASSERT_FALSE(err) << c.text << ": " << *err;
    ASSERT_EQ(out.size(), c.want.size()) << c.text;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].mtype(), std::get<0>(c.want[i])) << c.text;
      EXPECT_EQ(out[i].oriname(), std::get<1>(c.want[i])) << c.text;
      EXPECT_EQ(out[i].count(), std::get<2>(c.want[i])) << c.text;
    }
  }
}

TEST(ParseDelay, TakesMillisecondsSecondsOrBareSeconds) {
  // A number without a unit counts as seconds, so "0.5" gives 500 ms. "0" is valid and means no
  // delay.
  const std::pair<const char*, int64_t> good[] = {{"1s", 1000}, {"250ms", 250}, {"0.5", 500}, {"1.5s", 1500}, {"0", 0}};
  for (auto [text, ms] : good) {
    // -1 is none of the expected results, so even the "0" case proves that the value was written.
    std::chrono::milliseconds out{-1};
    ASSERT_FALSE(ParseDelay(text, out)) << text;
    EXPECT_EQ(out.count(), ms) << text;
  }
  // A refused text must leave the output alone, so the 7 has to survive. "1h" is here because ms
  // and s are the units taken.
  for (const char* text : {"", "ms", "-1s", "1h", "abc", "nan", "1e9"}) {
    std::chrono::milliseconds out{7};
    EXPECT_TRUE(ParseDelay(text, out)) << text;
    EXPECT_EQ(out.count(), 7) << text;
  }
}

// The stand-in on an in-process bus daemon; the game servers are bare subscribers on their topics.
class FightBus : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = testsupport::StartBusDaemon();
    // The stand-in's channel exists before it looks the topic up, so it finds it at once and keeps
    // what is published meanwhile.
    testsupport::SubscribeRaw(daemon_->TcpPort(), "fcenter", "fcenter");
  }
  void TearDown() override {
    // The fight center goes first, so that its bus session closes while the daemon still runs.
    fight_.reset();
    daemon_->Stop();
  }

  void startFight(tools::fight::Options o) {
    // The daemon's addresses replace whatever the test set. `o` is a copy, so the caller's options
    // stay as they were.
    o.nsqd = daemon_->TcpAddr();
    o.lookupds = {daemon_->HttpAddr()};
    fight_ = std::make_unique<tools::fight::Fight>(o);
    fight_->Start();
  }

  // A game server's own topic, subscribed on the daemon directly.
  std::unique_ptr<RawClient> game(uint32_t id) {
    return testsupport::SubscribeRaw(daemon_->TcpPort(), "game" + std::to_string(id), "gm", 1);
  }

  // Publishes one creation over a connection of its own and waits for the daemon's OK, so the
  // message is on the bus when this returns. A failed ASSERT leaves only this helper; the calling
  // test runs on.
  void create(const pb::MsgBattleStartData& req, uint16_t fromServer) {
    RawClient p;
    ASSERT_TRUE(p.Connect(daemon_->TcpPort()));
    p.Send(RawClient::Pub("fcenter",
                          com::mq::EncodePacket(pb::Gm2FcBattleCreateReq, req.SerializeAsString(), fromServer)));
    auto f = p.ReadSkipHeartbeat();
    ASSERT_TRUE(f && f->data == "OK");
  }

  struct Got {
    uint16_t msgId = 0, senderId = 0;
    std::string body;
  };
  // The next packet on a game topic (finished at once), or none within 20 s.
  static std::optional<Got> next(RawClient& c) {
    auto f = c.ReadSkipHeartbeat(20s);
    // Frame type 2 is a message in the NSQ protocol; a response or an error frame counts as no
    // packet here.
    if (!f || f->type != 2) return std::nullopt;
    // Without FIN the daemon would deliver the message again after its timeout, and a later read
    // could get the old packet.
    c.Cmd("FIN " + f->id);
    auto pkg = com::mq::ParsePacket(f->body);
    // The body is copied into a string because the frame it was parsed from ends with this
    // function.
    return Got{pkg.msgId, pkg.senderId, std::string(pkg.body)};
  }

  // Declared before fight_, so it is also destroyed after it.
  std::unique_ptr<tools::nsqd::Daemon> daemon_;
  std::unique_ptr<tools::fight::Fight> fight_;
};

// One battle with a role on server 7 (guid 100) and one on server 8 (guid 200), so its results
// must go to two topics. The battle guid is left unset, and only the first role has a fighter.
pb::MsgBattleStartData twoServers() {
  pb::MsgBattleStartData req;
  req.set_battleid(2);
  auto* a = req.add_roles();
  a->set_sesid(11);
  a->set_acc("a");
  a->set_guid(100);
  a->set_serverid(7);
  a->add_fighters()->set_id(101);
  auto* b = req.add_roles();
  b->set_sesid(12);
  b->set_acc("b");
  b->set_guid(200);
  b->set_serverid(8);
  return req;
}

TEST_F(FightBus, CreationIsAcknowledgedToTheSenderThenEveryRoleGetsItsResultOnItsServer) {
  tools::fight::Options o;
  o.id = 9;
  o.finishAfter = 100ms;
  ASSERT_FALSE(ParseItems("Good:12:5,Hero:101:1", o.items));
  startFight(o);
  // Both servers subscribe before the battle is created, as game servers already running would.
  auto g7 = game(7), g8 = game(8);
  const auto req = twoServers();
  create(req, 7);

  auto ack = next(*g7);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->msgId, pb::Fc2GmBattleCreateAck);
  EXPECT_EQ(ack->senderId, 9);
  pb::MsgBattleStartData started;
  ASSERT_TRUE(started.ParseFromString(ack->body));
  // The request carried 0 here, so any other value was assigned by the fight center.
  EXPECT_NE(started.battleguid(), 0u);
  EXPECT_EQ(started.battleid(), 2u);
  ASSERT_EQ(started.roles_size(), 2);
  for (int i = 0; i < 2; ++i) {
    // Compares whole roles, nested fighters included, so a field lost on the way fails the test.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(started.roles(i), req.roles(i))) << i;
  }

  for (auto [sub, guid] : {std::pair{g7.get(), 100u}, std::pair{g8.get(), 200u}}) {
    auto got = next(*sub);  // on game8 this is the first packet: the acknowledgement went to game7 only
    ASSERT_TRUE(got) << guid;
    EXPECT_EQ(got->msgId, pb::Fc2GmBattleFinish) << guid;
    pb::MsgBattleFinishData fin;
    ASSERT_TRUE(fin.ParseFromString(got->body));
    EXPECT_EQ(fin.guid(), guid);
    // With no winner configured each role is told that it won: 100 on game7 and 200 on game8, for
    // the same battle.
    EXPECT_EQ(fin.winner(), guid);
    EXPECT_EQ(fin.battleid(), 2u);
    EXPECT_EQ(fin.battleguid(), started.battleguid());
    ASSERT_EQ(fin.items_size(), 2);
    EXPECT_EQ(fin.items(0).mtype(), pb::Good);
    EXPECT_EQ(fin.items(0).oriname(), 12);
    EXPECT_EQ(fin.items(0).count(), 5);
    EXPECT_EQ(fin.items(1).mtype(), pb::Hero);
  }

  // Every creation is a battle of its own.
  create(req, 7);
  // The first battle's two packets for game7, the acknowledgement and role 100's result, have been
  // read, so the next one belongs to the second battle.
  auto again = next(*g7);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->msgId, pb::Fc2GmBattleCreateAck);
  pb::MsgBattleStartData second;
  ASSERT_TRUE(second.ParseFromString(again->body));
  EXPECT_NE(second.battleguid(), started.battleguid());
}

TEST_F(FightBus, ConfiguredWinnerAndNoItems) {
  tools::fight::Options o;
  o.winner = 5;
  // The results are due at once, yet the acknowledgement must still arrive first.
  o.finishAfter = 0ms;
  startFight(o);
  auto g7 = game(7);
  auto req = twoServers();
  // Drops the role at index 1 (guid 200), so both packets of this battle go to game7.
  req.mutable_roles()->DeleteSubrange(1, 1);
  create(req, 7);
  auto ack = next(*g7);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->msgId, pb::Fc2GmBattleCreateAck);
  auto got = next(*g7);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->msgId, pb::Fc2GmBattleFinish);
  pb::MsgBattleFinishData fin;
  ASSERT_TRUE(fin.ParseFromString(got->body));
  EXPECT_EQ(fin.guid(), 100u);
  // 5 is no role's guid, so it can only come from the options.
  EXPECT_EQ(fin.winner(), 5u);
  EXPECT_EQ(fin.items_size(), 0);
}

}  // namespace
