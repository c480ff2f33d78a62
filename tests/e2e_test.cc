// The game binary as the rest of the backend meets it: gRPC streams opened as a gateway would, the
// bus with the manage and fight stand-ins, and roles in MariaDB.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "com/database/db/conn.h"
#include "pb/msg.pb.h"
#include "pb/msg_fight.pb.h"
#include "pb/msg_id_cli2ser.pb.h"
#include "pb/msg_id_ser2cli.pb.h"
#include "pb/msg_player.pb.h"
#include "pb/msg_server.pb.h"
#include "testsupport/backend.h"
#include "testsupport/eventually.h"
#include "testsupport/game_server.h"
#include "testsupport/gateway.h"

namespace {

using namespace std::chrono_literals;
using testsupport::kLoginAnswer;
using testsupport::LoginMsg;
using testsupport::ReConnMsg;
using testsupport::Stream;

constexpr uint32_t kServer = 1;
constexpr uint32_t kMaxPlayerCnt = 16777215;  // guids of server N start above N times this
constexpr uint32_t kExpItem = 4;              // granted 888 at every login, 100 with every battle result
constexpr uint32_t kChest = 12;

// One game server started from the binary against a backend of its own.
class E2E : public ::testing::Test {
 protected:
  E2E() : backend({kServer}) {}

  // Ready once the start order is through (configuration, database, streams, a heartbeat).
  void SetUp() override {
    ASSERT_TRUE(game.StartReady());
    stub = game.Stub();
  }

  std::unique_ptr<Stream> open() { return std::make_unique<Stream>(*stub, 60s); }

  // Logs `acc` in on `s`; the answer (501) after the login gift.
  pb::MsgLoginForCli login(Stream& s, const std::string& acc) {
    pb::MsgLoginForCli ans;
    EXPECT_TRUE(s.Send(pb::C2SLogin, LoginMsg(acc)));
    EXPECT_EQ(s.RecvIds(4, &ans), kLoginAnswer) << acc;
    EXPECT_EQ(ans.ret(), pb::LCSuccess) << acc;
    return ans;
  }

  // Length of the saved role data of `acc` (0 before the first save), -1 without a row.
  int64_t savedLength(com::database::db::Conn& db, const std::string& acc) {
    int64_t n = -1;
    auto e = db.QueryRow("SELECT COALESCE(LENGTH(data), 0) FROM role_in_db WHERE acc = ?", {acc}, n);
    return e ? -1 : n;
  }

  // The saved role data and level column of `acc`.
  std::pair<pb::MsgPlayerData, int64_t> saved(com::database::db::Conn& db, const std::string& acc) {
    std::string data;
    int64_t level = -1;
    auto e = db.QueryRow("SELECT COALESCE(data, ''), level FROM role_in_db WHERE acc = ?", {acc}, data, level);
    EXPECT_FALSE(e) << acc << ": " << e->Text();
    pb::MsgPlayerData p;
    EXPECT_TRUE(p.ParseFromString(data)) << acc;
    return {p, level};
  }

  testsupport::Backend backend;
  testsupport::GameServer game{backend, {.id = kServer}};  // ends before the backend goes
  std::unique_ptr<pb::SrvService::Stub> stub;
};

TEST_F(E2E, FirstLoginCreatesTheRowAndAnswersAfterTheGrants) {
  auto s = open();
  ASSERT_TRUE(s->Send(pb::C2SLogin, LoginMsg("e2e-first")));
  auto got = s->RecvN(4);
  ASSERT_EQ(testsupport::IdsOf(got), kLoginAnswer);
  EXPECT_EQ(testsupport::ItemOf(got[0]).cnt(), 9999u) << "gold";
  EXPECT_EQ(testsupport::ItemOf(got[1]).id(), kExpItem);
  EXPECT_EQ(testsupport::ItemOf(got[1]).cnt(), 888u);
  auto hero = testsupport::BodyOf<pb::MsgHeroProto>(got[2], pb::S2CHeroAck);
  EXPECT_EQ(hero.op(), pb::MsgHeroProto::Add);
  EXPECT_EQ(hero.hero().cfgid(), 101u);
  auto ans = testsupport::BodyOf<pb::MsgLoginForCli>(got[3], pb::S2CLoginAck);
  EXPECT_EQ(ans.ret(), pb::LCSuccess);
  EXPECT_EQ(ans.player().account(), "e2e-first");
  EXPECT_GT(ans.player().guid(), kServer * kMaxPlayerCnt);
  EXPECT_EQ(ans.player().items().at(kExpItem), 888u);
  EXPECT_EQ(ans.player().heros_size(), 1);

  com::database::db::Conn db(backend.GameDsn());
  uint32_t guid = 0;
  int64_t rows = 0;
  ASSERT_FALSE(db.QueryRow("SELECT guid FROM role_in_db WHERE acc = ?", {std::string("e2e-first")}, guid));
  EXPECT_EQ(guid, ans.player().guid());
  ASSERT_FALSE(db.QueryRow("SELECT count(*) FROM role_in_db", {}, rows));
  EXPECT_EQ(rows, 1);
  EXPECT_TRUE(s->Close().ok());
}

TEST_F(E2E, SecondLoginOnAnotherStreamHandsTheRoleOver) {
  auto a = open();
  const auto first = login(*a, "e2e-two");
  auto b = open();
  ASSERT_TRUE(b->Send(pb::C2SLogin, LoginMsg("e2e-two")));
  EXPECT_EQ(a->RecvIds(1), std::vector<uint32_t>{pb::Gm2GtKickRole});
  pb::MsgLoginForCli second;
  EXPECT_EQ(b->RecvIds(4, &second), kLoginAnswer);
  EXPECT_EQ(second.ret(), pb::LCSuccess);
  EXPECT_EQ(second.player().guid(), first.player().guid()) << "the same role, handed over";
  EXPECT_EQ(second.player().heros_size(), 2) << "with the gifts of both logins";
  EXPECT_EQ(second.player().items().at(kExpItem), 2 * 888u);
  a->Close();
  EXPECT_TRUE(b->Close().ok());
}

TEST_F(E2E, ReconnectionWithinTheCacheTimeTakesTheRoleWithoutGrants) {
  uint32_t guid = 0;
  {
    auto s = open();
    guid = login(*s, "e2e-back").player().guid();
    EXPECT_TRUE(s->Close().ok());
  }
  // The server learns of the closed stream on its own time; until the role is offline a
  // reconnection is refused (and kicked), as a gateway would see it.
  pb::MsgLoginForCli ans;
  std::optional<pb::SrvMsg> first;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        auto r = open();
        first = r->Send(pb::C2SReConn, ReConnMsg("e2e-back")) ? r->Recv() : std::nullopt;
        r->Close();
        return first && first->id() == pb::S2CReConnAck && ans.ParseFromString(first->msg()) &&
               ans.ret() == pb::LCSuccess;
      },
      20s))
      << (first ? first->ShortDebugString() : "no answer");
  EXPECT_EQ(ans.player().guid(), guid);
  EXPECT_EQ(ans.player().heros_size(), 1) << "no gift";
  EXPECT_EQ(ans.player().items().at(kExpItem), 888u);
}

TEST_F(E2E, ReconnectionOfAnUnknownAccountIsRefusedThenKicked) {
  auto r = open();
  ASSERT_TRUE(r->Send(pb::C2SReConn, ReConnMsg("e2e-never")));
  pb::MsgLoginForCli ans;
  EXPECT_EQ(r->RecvIds(2, &ans), (std::vector<uint32_t>{pb::S2CReConnAck, pb::Gm2GtKickRole}));
  EXPECT_EQ(ans.ret(), pb::LCCanNotReConn);
  EXPECT_FALSE(ans.has_player());
  r->Close();
}

TEST_F(E2E, HeroLevelUpSpendsItemsOfTheGrant) {
  auto s = open();
  const auto ans = login(*s, "e2e-hero");
  ASSERT_EQ(ans.player().heros_size(), 1);
  const uint32_t heroGuid = ans.player().heros().begin()->first;
  // 25 × 10 experience: level 1 needs 100, level 2 then holds 150.
  ASSERT_TRUE(s->Send(pb::C2SHero, testsupport::LevelUpMsg(heroGuid, kExpItem, 25)));
  auto got = s->RecvN(2);
  ASSERT_EQ(testsupport::IdsOf(got), (std::vector<uint32_t>{pb::S2CItem, pb::S2CHeroAck}));
  EXPECT_EQ(testsupport::ItemOf(got[0]).id(), kExpItem);
  EXPECT_EQ(testsupport::ItemOf(got[0]).cnt(), 888u - 25);
  auto hero = testsupport::BodyOf<pb::MsgHeroProto>(got[1], pb::S2CHeroAck);
  EXPECT_EQ(hero.op(), pb::MsgHeroProto::LevelUp);
  EXPECT_EQ(hero.hero().guid(), heroGuid);
  EXPECT_EQ(hero.hero().level(), 2u);
  EXPECT_EQ(hero.hero().exp(), 150u);
  EXPECT_TRUE(s->Close().ok());
}

TEST_F(E2E, LocalBattleCreateEnterLeave) {
  auto s = open();
  const uint32_t guid = login(*s, "e2e-local").player().guid();

  ASSERT_TRUE(s->Send(pb::BattleEnterReqToGs, pb::MsgBattleEnterReq()));
  EXPECT_EQ(testsupport::BodyOf<pb::MsgBattleEnterAck>(s->RecvN(1).at(0), pb::BattleEnterAck).retcode(), 101u)
      << "no battle yet";

  pb::MsgBattleCreateReq create;
  create.set_battleid(1);  // a region of this server
  create.add_fighters(7);
  create.add_fighters(9);
  ASSERT_TRUE(s->Send(pb::BattleCreateReq, create));
  auto ack = testsupport::BodyOf<pb::MsgBattleCreateAck>(s->RecvN(1).at(0), pb::BattleCreateAck);
  EXPECT_EQ(ack.guid(), 0u);
  EXPECT_EQ(ack.btstart().battleid(), 1u);
  ASSERT_EQ(ack.btstart().roles_size(), 1);
  const auto& me = ack.btstart().roles(0);
  EXPECT_EQ(me.guid(), guid);
  EXPECT_EQ(me.acc(), "e2e-local");
  EXPECT_EQ(me.serverid(), kServer);
  EXPECT_NE(me.sesid(), 0u);
  ASSERT_EQ(me.fighters_size(), 2);
  EXPECT_EQ(me.fighters(0).id(), 7u);
  EXPECT_EQ(me.fighters(0).guid(), 1u);
  EXPECT_TRUE(me.fighters(0).visible());
  EXPECT_EQ(me.fighters(1).id(), 9u);
  EXPECT_EQ(me.fighters(1).guid(), 2u);
  EXPECT_FALSE(me.fighters(1).visible());

  ASSERT_TRUE(s->Send(pb::BattleEnterReqToGs, pb::MsgBattleEnterReq()));
  auto enter = s->RecvN(2);
  ASSERT_EQ(testsupport::IdsOf(enter), (std::vector<uint32_t>{pb::BattleEnterAck, pb::BattleStart}));
  EXPECT_EQ(testsupport::BodyOf<pb::MsgBattleEnterAck>(enter[0], pb::BattleEnterAck).retcode(), 1u);

  pb::MsgBattleLeaveReq leave;
  leave.set_winner(42);
  ASSERT_TRUE(s->Send(pb::BattleLeaveReqToGs, leave));
  auto left = s->RecvN(3);
  ASSERT_EQ(testsupport::IdsOf(left), (std::vector<uint32_t>{pb::BattleLeaveAck, pb::S2CItem, pb::BattleFinish}));
  EXPECT_EQ(testsupport::BodyOf<pb::MsgBattleLeaveAck>(left[0], pb::BattleLeaveAck).retcode(), 1u);
  EXPECT_EQ(testsupport::ItemOf(left[1]).id(), kExpItem);
  EXPECT_EQ(testsupport::ItemOf(left[1]).cnt(), 888u + 100);
  auto fin = testsupport::BodyOf<pb::MsgBattleFinish>(left[2], pb::BattleFinish).btfinish();
  EXPECT_EQ(fin.winner(), 42u);
  ASSERT_EQ(fin.items_size(), 1);
  EXPECT_EQ(fin.items(0).mtype(), pb::Good);
  EXPECT_EQ(fin.items(0).oriname(), static_cast<int32_t>(kExpItem));
  EXPECT_EQ(fin.items(0).count(), 100);

  ASSERT_TRUE(s->Send(pb::BattleLeaveReqToGs, leave));
  EXPECT_EQ(testsupport::BodyOf<pb::MsgBattleLeaveAck>(s->RecvN(1).at(0), pb::BattleLeaveAck).retcode(), 101u)
      << "left already";
  EXPECT_TRUE(s->Close().ok());
}

TEST_F(E2E, FightCenterBattleThroughTheStandIn) {
  tools::fight::Options fo;
  fo.finishAfter = 300ms;
  ASSERT_FALSE(tools::fight::ParseItems("Good:12:5,Hero:101:1", fo.items));
  backend.StartFight(fo);

  auto s = open();
  const uint32_t guid = login(*s, "e2e-fight").player().guid();
  pb::MsgBattleCreateReq create;
  create.set_battleid(2);  // a region run by the fight center
  create.add_fighters(101);
  ASSERT_TRUE(s->Send(pb::BattleCreateReq, create));

  // Nothing comes before the fight center's acknowledgement (5002).
  auto ack = testsupport::BodyOf<pb::MsgBattleCreateAck>(s->RecvN(1).at(0), pb::BattleCreateAck);
  EXPECT_EQ(ack.guid(), guid);
  EXPECT_NE(ack.btstart().battleguid(), 0u) << "given by the fight center";
  ASSERT_EQ(ack.btstart().roles_size(), 1);
  EXPECT_EQ(ack.btstart().roles(0).guid(), guid);

  // The result (5004): the chest and the battle's experience items, no hero, then 607.
  auto got = s->RecvN(3);
  ASSERT_EQ(testsupport::IdsOf(got), (std::vector<uint32_t>{pb::S2CItem, pb::S2CItem, pb::BattleFinish}));
  EXPECT_EQ(testsupport::ItemOf(got[0]).id(), kChest);
  EXPECT_EQ(testsupport::ItemOf(got[0]).cnt(), 5u);
  EXPECT_EQ(testsupport::ItemOf(got[1]).id(), kExpItem);
  EXPECT_EQ(testsupport::ItemOf(got[1]).cnt(), 888u + 100);
  auto fin = testsupport::BodyOf<pb::MsgBattleFinish>(got[2], pb::BattleFinish).btfinish();
  EXPECT_EQ(fin.guid(), guid);
  EXPECT_EQ(fin.winner(), guid);
  EXPECT_EQ(fin.battleid(), 2u);
  EXPECT_EQ(fin.battleguid(), ack.btstart().battleguid());
  ASSERT_EQ(fin.items_size(), 3);
  EXPECT_EQ(fin.items(1).mtype(), pb::Hero);
  EXPECT_EQ(fin.items(2).oriname(), static_cast<int32_t>(kExpItem));
  EXPECT_EQ(fin.items(2).count(), 100);
  EXPECT_TRUE(s->Close().ok());
}

TEST_F(E2E, GMAddItemReachesAnOnlineRoleAtOnce) {
  auto s = open();
  const uint32_t guid = login(*s, "e2e-gm").player().guid();
  backend.SendGM(kServer, testsupport::RoleCmd(guid, "additem", "mtype: Good oriname: 4 count: 7"));
  auto it = testsupport::ItemOf(s->RecvN(1).at(0));
  EXPECT_EQ(it.id(), kExpItem);
  EXPECT_EQ(it.cnt(), 888u + 7);
  EXPECT_TRUE(s->Close().ok());
}

TEST_F(E2E, GMAddItemForAnOfflineRoleArrivesAtItsNextLogin) {
  const std::string acc = "e2e-gm-off";
  com::database::db::Conn db(backend.GameDsn());
  uint32_t guid = 0;
  const auto firstLogin = std::chrono::steady_clock::now();
  {
    auto s = open();
    guid = login(*s, acc).player().guid();
    EXPECT_TRUE(s->Close().ok());
  }
  // Saved means gone offline: from then on an order for the role is stored.
  ASSERT_TRUE(testsupport::Eventually([&] { return savedLength(db, acc) > 0; }, 20s));
  backend.SendGM(kServer, testsupport::RoleCmd(guid, "additem", "mtype: Good oriname: 12 count: 3"));
  int64_t stored = -1;
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return !db.QueryRow("SELECT count(*) FROM offline_op WHERE role = ?", {guid}, stored) && stored == 1; },
      20s))
      << "stored for the next login";

  // Stored orders are loaded at most once per 5 s per role: the next login must come after that.
  std::this_thread::sleep_until(firstLogin + 6s);
  auto s = open();
  ASSERT_TRUE(s->Send(pb::C2SLogin, LoginMsg(acc)));
  auto got = s->RecvN(5);
  std::vector<uint32_t> want = kLoginAnswer;
  want.push_back(pb::S2CItem);  // the stored order, after the login's answer
  ASSERT_EQ(testsupport::IdsOf(got), want);
  EXPECT_EQ(testsupport::ItemOf(got[4]).id(), kChest);
  EXPECT_EQ(testsupport::ItemOf(got[4]).cnt(), 3u);
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return !db.QueryRow("SELECT count(*) FROM offline_op WHERE role = ?", {guid}, stored) && stored == 0; },
      20s))
      << "a delivered order is deleted";
  EXPECT_TRUE(s->Close().ok());
}

// A stop signal with roles online: their streams end, their roles go offline and are written
// before the process ends, with what happened since the login.
TEST_F(E2E, StopSignalLeavesTheProgressOfOnlineRolesInTheDatabase) {
  auto a = open();
  auto b = open();
  const auto ansA = login(*a, "e2e-stop-a");
  const uint32_t guidB = login(*b, "e2e-stop-b").player().guid();

  ASSERT_TRUE(a->Send(pb::C2SHero, testsupport::LevelUpMsg(ansA.player().heros().begin()->first, kExpItem, 25)));
  ASSERT_EQ(testsupport::IdsOf(a->RecvN(2)), (std::vector<uint32_t>{pb::S2CItem, pb::S2CHeroAck}));

  // A level change has no notice of its own: the item order after it shows both have run.
  backend.SendGM(kServer, testsupport::RoleCmd(guidB, "setlevel", "7"));
  backend.SendGM(kServer, testsupport::RoleCmd(guidB, "additem", "mtype: Good oriname: 12 count: 3"));
  EXPECT_EQ(testsupport::ItemOf(b->RecvN(1).at(0)).cnt(), 3u);

  com::database::db::Conn db(backend.GameDsn());
  // Orders from another server are written at once, while the role is online.
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return savedLength(db, "e2e-stop-b") > 0 && saved(db, "e2e-stop-b").second == 7; }, 20s))
      << "the GM orders were not saved while online";

  ASSERT_EQ(game.Stop(60s), 0) << game.Log();
  a->Close();
  b->Close();

  const auto [dataA, levelA] = saved(db, "e2e-stop-a");
  EXPECT_EQ(dataA.guid(), ansA.player().guid());
  EXPECT_EQ(dataA.items().at(kExpItem), 888u - 25);
  ASSERT_EQ(dataA.heros_size(), 1);
  EXPECT_EQ(dataA.heros().begin()->second.level(), 2u);
  EXPECT_EQ(dataA.heros().begin()->second.exp(), 150u);

  const auto [dataB, levelB] = saved(db, "e2e-stop-b");
  EXPECT_EQ(dataB.level(), 7u);
  EXPECT_EQ(levelB, 7) << "the level column follows the data";
  EXPECT_EQ(dataB.items().at(kChest), 3u);
}

}  // namespace
