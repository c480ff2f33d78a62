// Two game servers (IDs 1 and 2) of the real binary on one bus and one database, as a studio runs
// its fleet: each keeps to its own topics and guid block, and a player moves between them without
// losing progress.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "com/database/db/conn.h"
#include "com/metrics/testing.h"
#include "pb/msg.pb.h"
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
using testsupport::GameServer;
using testsupport::kLoginAnswer;
using testsupport::LoginMsg;
using testsupport::Stream;

constexpr uint32_t kMaxPlayerCnt = 16777215;  // guids of server N lie in (N × this, (N + 1) × this]
constexpr uint32_t kExpItem = 4;              // granted 888 at every login
constexpr uint32_t kChest = 12;

bool inBlock(uint32_t guid, uint32_t server) {
  return guid > server * kMaxPlayerCnt && guid <= (server + 1) * kMaxPlayerCnt;
}

// GM orders the consumers of `s` took: none before the first.
double gmOrdersReceived(const GameServer& s) {
  const auto [status, page] = s.Get("/metrics");
  EXPECT_EQ(status, 200);
  return com::metrics::testing::SampleOf(page, R"(mq_messages_received_total{id="6750",name="Ma2GmGMOrder"})")
      .value_or(0);
}

class Fleet : public ::testing::Test {
 protected:
  Fleet() : backend({1, 2}) {}

  void SetUp() override {
    ASSERT_TRUE(one->StartReady());
    ASSERT_TRUE(two->StartReady());
  }

  // A player's stream on `s`, logged in as `acc`: the answer (501) after the login gift.
  struct Player {
    std::unique_ptr<pb::SrvService::Stub> stub;
    std::unique_ptr<Stream> stream;
    pb::MsgLoginForCli ans;
  };
  Player login(const GameServer& s, const std::string& acc) {
    Player p;
    p.stub = s.Stub();
    p.stream = std::make_unique<Stream>(*p.stub, 60s);
    EXPECT_TRUE(p.stream->Send(pb::C2SLogin, LoginMsg(acc)));
    EXPECT_EQ(p.stream->RecvIds(4, &p.ans), kLoginAnswer) << acc << " on server " << s.id();
    EXPECT_EQ(p.ans.ret(), pb::LCSuccess);
    return p;
  }

  // Logs `acc` in on `s` and out again, once the row holds what the server had; the role's guid.
  uint32_t visit(const GameServer& s, const std::string& acc) {
    auto p = login(s, acc);
    EXPECT_TRUE(p.stream->Close().ok());
    return p.ans.player().guid();
  }

  // The saved role of `acc` once its row holds `pred`.
  bool waitSaved(const std::string& acc, const std::function<bool(const pb::MsgPlayerData&)>& pred) {
    com::database::db::Conn db(backend.GameDsn());
    return testsupport::Eventually(
        [&] {
          std::string data;
          if (db.QueryRow("SELECT COALESCE(data, '') FROM role_in_db WHERE acc = ?", {acc}, data)) return false;
          pb::MsgPlayerData p;
          return !data.empty() && p.ParseFromString(data) && pred(p);
        },
        30s);
  }

  // Whether `n` orders for role `guid` wait in its stored events, within 30 s.
  bool waitStoredOrders(uint32_t guid, int64_t n) {
    com::database::db::Conn db(backend.GameDsn());
    return testsupport::Eventually(
        [&] {
          int64_t stored = -1;
          return !db.QueryRow("SELECT count(*) FROM offline_op WHERE role = ?", {guid}, stored) && stored == n;
        },
        30s);
  }

  // Levels the first hero of `p` up with 25 experience items: level 2, 150 experience.
  void levelUp(Player& p) {
    ASSERT_TRUE(
        p.stream->Send(pb::C2SHero, testsupport::LevelUpMsg(p.ans.player().heros().begin()->first, kExpItem, 25)));
    ASSERT_EQ(p.stream->RecvIds(2), (std::vector<uint32_t>{pb::S2CItem, pb::S2CHeroAck}));
  }

  testsupport::Backend backend;
  std::unique_ptr<GameServer> one = std::make_unique<GameServer>(backend, testsupport::GameServerOptions{.id = 1});
  std::unique_ptr<GameServer> two = std::make_unique<GameServer>(backend, testsupport::GameServerOptions{.id = 2});
};

// Orders on game2 are for server 2 alone: server 1 never takes one, and the player there gets it.
TEST_F(Fleet, EachServerConsumesOnlyItsOwnTopic) {
  auto p1 = login(*one, "fleet-topic-1");
  auto p2 = login(*two, "fleet-topic-2");

  backend.SendGM(2, testsupport::RoleCmd(p2.ans.player().guid(), "additem", "mtype: Good oriname: 12 count: 3"));
  auto got2 = testsupport::ItemOf(p2.stream->RecvN(1).at(0));
  EXPECT_EQ(got2.id(), kChest);
  EXPECT_EQ(got2.cnt(), 3u);
  EXPECT_EQ(gmOrdersReceived(*two), 1);

  backend.SendGM(1, testsupport::RoleCmd(p1.ans.player().guid(), "additem", "mtype: Good oriname: 4 count: 7"));
  auto got1 = testsupport::ItemOf(p1.stream->RecvN(1).at(0));
  EXPECT_EQ(got1.id(), kExpItem) << "server 1's first order is its own, nothing of server 2's came before";
  EXPECT_EQ(got1.cnt(), 888u + 7);
  EXPECT_EQ(gmOrdersReceived(*one), 1) << "server 1 took only the order for it";
  EXPECT_EQ(gmOrdersReceived(*two), 1) << "server 2 took only the order for it";
  EXPECT_TRUE(p1.stream->Close().ok());
  EXPECT_TRUE(p2.stream->Close().ok());
}

// A GM order addressed to server 2 for a role that plays on server 1 does not reach that player:
// server 2 keeps it for the role's next login there (or anywhere) instead.
TEST_F(Fleet, GMOrderForServerTwoReachesOnlyServerTwosPlayers) {
  auto p1 = login(*one, "fleet-gm-1");
  const uint32_t guid1 = p1.ans.player().guid();
  backend.SendGM(2, testsupport::RoleCmd(guid1, "additem", "mtype: Good oriname: 12 count: 3"));
  ASSERT_TRUE(waitStoredOrders(guid1, 1)) << "server 2, where the role is not online, stores the order";
  // The next thing the player on server 1 gets is server 1's own order, not server 2's.
  backend.SendGM(1, testsupport::RoleCmd(guid1, "additem", "mtype: Good oriname: 4 count: 7"));
  auto got = testsupport::ItemOf(p1.stream->RecvN(1).at(0));
  EXPECT_EQ(got.id(), kExpItem);
  EXPECT_EQ(got.cnt(), 888u + 7);
  EXPECT_TRUE(p1.stream->Close().ok());
}

TEST_F(Fleet, NewRolesTakeGuidsFromTheirOwnServersBlock) {
  std::set<uint32_t> all;
  for (int i = 0; i < 4; ++i) {
    // Alternating, so that each server creates roles after the other has.
    const uint32_t g1 = visit(*one, fmt::format("fleet-block-1-{}", i));
    const uint32_t g2 = visit(*two, fmt::format("fleet-block-2-{}", i));
    EXPECT_TRUE(inBlock(g1, 1)) << g1;
    EXPECT_TRUE(inBlock(g2, 2)) << g2;
    EXPECT_TRUE(all.insert(g1).second) << g1;
    EXPECT_TRUE(all.insert(g2).second) << g2;
  }
  com::database::db::Conn db(backend.GameDsn());
  int64_t rows = 0;
  ASSERT_FALSE(db.QueryRow("SELECT count(*) FROM role_in_db WHERE acc LIKE 'fleet-block-%'", {}, rows));
  EXPECT_EQ(rows, 8);
}

// The highest guid a restarted server continues from is the highest in its own block, whatever
// the other servers created meanwhile.
TEST_F(Fleet, RestartedServerKeepsToItsBlockAfterTheOtherCreatedRoles) {
  const uint32_t before = visit(*one, "fleet-restart-a");
  ASSERT_TRUE(inBlock(before, 1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(inBlock(visit(*two, fmt::format("fleet-restart-two-{}", i)), 2));

  ASSERT_EQ(one->Stop(), 0) << one->LogTail();
  ASSERT_TRUE(one->StartReady());
  const uint32_t after = visit(*one, "fleet-restart-b");
  EXPECT_TRUE(inBlock(after, 1)) << after;
  EXPECT_EQ(after, before + 1) << "it goes on after its own last role";
  EXPECT_TRUE(inBlock(visit(*two, "fleet-restart-two-last"), 2));
}

// Progress made on server 1 is in the row by the time the player leaves; server 2 loads the row.
TEST_F(Fleet, ProgressMadeOnOneServerIsFoundOnTheOther) {
  const std::string acc = "fleet-move";
  auto p = login(*one, acc);
  const uint32_t guid = p.ans.player().guid();
  levelUp(p);
  EXPECT_TRUE(p.stream->Close().ok());
  ASSERT_TRUE(waitSaved(
      acc, [](const pb::MsgPlayerData& d) { return d.heros_size() == 1 && d.heros().begin()->second.level() == 2; }));

  auto q = login(*two, acc);
  EXPECT_EQ(q.ans.player().guid(), guid) << "the same role, not a new one in server 2's block";
  EXPECT_EQ(q.ans.player().items().at(kExpItem), 888u - 25 + 888u) << "what was left, plus this login's gift";
  ASSERT_EQ(q.ans.player().heros_size(), 2);
  bool found = false;
  for (const auto& [g, h] : q.ans.player().heros()) found |= h.level() == 2 && h.exp() == 150;
  EXPECT_TRUE(found) << q.ans.player().ShortDebugString();
  EXPECT_TRUE(q.stream->Close().ok());
}

// An order stored for an offline role is delivered by whichever server the role logs into next.
TEST_F(Fleet, OfflineOperationIsDeliveredByTheServerTheRoleLogsIntoNext) {
  const std::string acc = "fleet-offline";
  const uint32_t guid = visit(*one, acc);
  ASSERT_TRUE(waitSaved(acc, [](const pb::MsgPlayerData&) { return true; }));
  backend.SendGM(1, testsupport::RoleCmd(guid, "additem", "mtype: Good oriname: 12 count: 3"));
  ASSERT_TRUE(waitStoredOrders(guid, 1)) << "stored by server 1";

  auto q = login(*two, acc);
  auto got = testsupport::ItemOf(q.stream->RecvN(1).at(0));
  EXPECT_EQ(got.id(), kChest);
  EXPECT_EQ(got.cnt(), 3u);
  EXPECT_TRUE(waitStoredOrders(guid, 0)) << "delivered once, then deleted";
  EXPECT_TRUE(q.stream->Close().ok());
}

// Server 1 still holds the role in its cache (offline entries stay 30 minutes): without the owner
// record it would hand out its stale copy and later save it over what server 2 wrote.
TEST_F(Fleet, BackOnTheFirstServerWithinTheCacheTimeFindsWhatWasMadeOnTheSecond) {
  const std::string acc = "fleet-back";
  auto a = login(*one, acc);
  EXPECT_TRUE(a.stream->Close().ok());
  ASSERT_TRUE(waitSaved(acc, [](const pb::MsgPlayerData& d) { return d.heros_size() == 1; }));

  auto b = login(*two, acc);
  levelUp(b);
  EXPECT_TRUE(b.stream->Close().ok());
  ASSERT_TRUE(waitSaved(acc, [](const pb::MsgPlayerData& d) {
    for (const auto& [g, h] : d.heros()) {
      if (h.level() == 2) return true;
    }
    return false;
  }));

  auto c = login(*one, acc);
  bool found = false;
  for (const auto& [g, h] : c.ans.player().heros()) found |= h.level() == 2 && h.exp() == 150;
  EXPECT_TRUE(found) << "the level-up made on server 2: " << c.ans.player().ShortDebugString();
  EXPECT_EQ(c.ans.player().items().at(kExpItem), 3 * 888u - 25);
  EXPECT_TRUE(c.stream->Close().ok());
  // And server 1's next save keeps it.
  EXPECT_TRUE(waitSaved(acc, [](const pb::MsgPlayerData& d) { return d.heros_size() == 3; }));
  auto [status, body] = one->Get("/readyz");
  EXPECT_EQ(status, 200) << body;
}

// A second process with a live server's ID ends before it subscribes, naming the other; the
// first keeps serving. A crashed server's ID is free again at once.
TEST_F(Fleet, DuplicateIDIsRefusedButACrashedServersRestartIsNot) {
  GameServer dup(backend, {.id = 1});
  dup.Start();
  auto code = dup.Wait(60s);
  ASSERT_TRUE(code) << dup.LogTail();
  EXPECT_EQ(*code, 3) << "like a failed start step";
  const auto log = dup.Log();
  EXPECT_NE(log.find("server ID 1 is already running: game1/gm has a consumer at 127.0.0.1:"), std::string::npos)
      << log;
  EXPECT_NE(log.find("level=panic"), std::string::npos);
  EXPECT_EQ(log.find("add consumer t:game1"), std::string::npos) << "refused before subscribing";
  EXPECT_EQ(one->Get("/readyz").first, 200) << "the first one serves on";
  EXPECT_EQ(gmOrdersReceived(*one), 0);

  one->Kill();
  GameServer again(backend, {.id = 1});
  ASSERT_TRUE(again.StartReady()) << "a crashed server's connection is gone with it";
  auto p = login(again, "fleet-after-crash");
  EXPECT_TRUE(inBlock(p.ans.player().guid(), 1));
  EXPECT_TRUE(p.stream->Close().ok());
}

}  // namespace
