// What the game binary keeps through faults: progress saved within the save interval survives a
// SIGKILL; a stalled, killed and restarted database neither stalls the players online nor loses or
// doubles their progress and the orders for them; an order whose write was cut short by a crash is
// applied exactly once after the restart, and one delivered again after its write is not applied
// twice; an order published before the server has its configuration still reaches its role; a stop
// while the database is frozen ends within its bound.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "com/database/db/conn.h"
#include "pb/msg.pb.h"
#include "pb/msg_id_cli2ser.pb.h"
#include "pb/msg_id_ser2cli.pb.h"
#include "pb/msg_player.pb.h"
#include "pb/msg_server.pb.h"
#include "testsupport/backend.h"
#include "testsupport/eventually.h"
#include "testsupport/game_server.h"
#include "testsupport/gateway.h"
#include "testsupport/mariadb.h"

namespace {

using namespace std::chrono_literals;
using testsupport::kLoginAnswer;
using testsupport::LoginMsg;
using testsupport::Stream;

constexpr uint32_t kServer = 1;
constexpr uint32_t kExpItem = 4;  // 888 granted at every login; 10 experience each
constexpr uint32_t kChest = 12;   // what the GM orders of these tests grant
constexpr int kSigKilled = 128 + SIGKILL;
// The bus consumer's attempt limit (com::mq::Config::maxAttempts).
constexpr uint64_t kMaxAttempts = 5;
// Every answer to a player comes within this, whatever the database does: a bound that only a
// stall of seconds breaks.
constexpr std::chrono::milliseconds kAnswerBound{2000};

pb::MsgGMTask addChests(uint32_t guid, uint32_t count) {
  return testsupport::RoleCmd(guid, "additem", fmt::format("mtype: Good oriname: {} count: {}", kChest, count));
}

uint32_t countOf(const pb::MsgPlayerData& p, uint32_t item) {
  auto it = p.items().find(item);
  return it == p.items().end() ? 0 : it->second;
}

// A role row as the database holds it.
struct Row {
  pb::MsgPlayerData data;
  int64_t level = -1;
};

// One game server started from the binary, restarted as a test needs, against a backend of its
// own: the shared MariaDB, or a private one for tests that freeze, kill or restart it.
class Durability : public ::testing::Test {
 protected:
  void TearDown() override {
    game.reset();
    if (privateDb) {
      // A frozen server would hold up the backend's clean-up.
      if (int pid = privateDb->Pid(); pid > 0) ::kill(pid, SIGCONT);
    }
    checker.reset();
    backend.reset();
    privateDb.reset();
  }

  // The backend of the test; `ownDb` gives it a MariaDB of its own, which the test may freeze,
  // kill and restart.
  void makeBackend(bool ownDb, bool startManage = true, std::chrono::milliseconds busMsgTimeout = 60s) {
    if (ownDb) privateDb = std::make_unique<testsupport::PrivateDb>();
    backend = std::make_unique<testsupport::Backend>(
        testsupport::BackendOptions{.gameIds = {kServer},
                                    .db = privateDb ? &privateDb->server() : nullptr,
                                    .startManage = startManage,
                                    .busMsgTimeout = busMsgTimeout});
  }

  // Starts the game server with `extraSetup` added to its setup.json; with `ready`, waits until it
  // serves streams.
  void startGame(const std::string& extraSetup, bool ready = true) {
    game = std::make_unique<testsupport::GameServer>(
        *backend, testsupport::GameServerOptions{.id = kServer, .extraSetup = extraSetup});
    restartGame(ready);
  }
  // Starts the server again, in its folder and on its ports.
  void restartGame(bool ready = true) {
    game->Start();
    if (ready) waitServing();
  }

  void waitServing() {
    ASSERT_TRUE(game->WaitServing()) << "the game server did not start";
    stub = game->Stub();
  }

  void killGame() { EXPECT_EQ(game->Kill(), kSigKilled); }

  std::unique_ptr<Stream> open() { return std::make_unique<Stream>(*stub, 120s); }

  // Logs `acc` in on `s`; the answer (501) after the login gift. `after` further
  // envelopes are read and handed back in `more` (stored orders come after the answer).
  pb::MsgLoginForCli login(Stream& s, const std::string& acc, size_t after = 0,
                           std::vector<pb::SrvMsg>* more = nullptr) {
    pb::MsgLoginForCli ans;
    EXPECT_TRUE(s.Send(pb::C2SLogin, LoginMsg(acc)));
    EXPECT_EQ(s.RecvIds(4, &ans), kLoginAnswer) << acc;
    EXPECT_EQ(ans.ret(), pb::LCSuccess) << acc;
    if (after > 0) {
      auto got = s.RecvN(after);
      EXPECT_EQ(got.size(), after) << acc;
      if (more) *more = std::move(got);
    }
    return ans;
  }

  // A level-up answered as it always is: the item's new count, then the hero.
  pb::MsgHero levelUp(Stream& s, uint32_t heroGuid, uint32_t cnt) {
    EXPECT_TRUE(s.Send(pb::C2SHero, testsupport::LevelUpMsg(heroGuid, kExpItem, cnt)));
    auto got = s.RecvN(2);
    EXPECT_EQ(testsupport::IdsOf(got), (std::vector<uint32_t>{pb::S2CItem, pb::S2CHeroAck}));
    pb::MsgHeroProto ack;
    if (got.size() == 2) {
      EXPECT_TRUE(ack.ParseFromString(got[1].msg()));
    }
    return ack.hero();
  }

  com::database::db::Conn& db() {
    if (!checker) checker = std::make_unique<com::database::db::Conn>(backend->GameDsn());
    return *checker;
  }

  std::optional<Row> row(const std::string& acc) {
    std::string data;
    Row r;
    if (db().QueryRow("SELECT COALESCE(data, ''), level FROM role_in_db WHERE acc = ?", {acc}, data, r.level)) {
      return std::nullopt;
    }
    if (!r.data.ParseFromString(data)) return std::nullopt;
    return r;
  }

  // A count from the checking connection; -1 when the query fails.
  int64_t count(const std::string& sql, std::initializer_list<com::database::db::Arg> args = {}) {
    int64_t n = -1;
    if (db().QueryRow(sql, args, n)) return -1;
    return n;
  }
  // Whether a transaction on the test's database waits for a lock, within 20 s.
  bool aWriteWaitsForALock() {
    // InnoDB refreshes its transaction table only when it was not read for 0.1 s: slow polls.
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(250ms);
      if (count("SELECT COUNT(*) FROM information_schema.INNODB_TRX t JOIN information_schema.PROCESSLIST p"
                " ON p.ID = t.trx_mysql_thread_id WHERE t.trx_state = 'LOCK WAIT' AND p.DB = ?",
                {backend->DbName()}) == 1) {
        return true;
      }
    }
    return false;
  }

  // The open transactions of the server, one per line: state, database, statement.
  std::string transactions() {
    com::database::db::Rows rows;
    if (auto e = db().Query("SELECT t.trx_state, COALESCE(p.DB, ''), COALESCE(p.INFO, '') FROM "
                            "information_schema.INNODB_TRX t LEFT JOIN information_schema.PROCESSLIST p "
                            "ON p.ID = t.trx_mysql_thread_id",
                            {}, rows)) {
      return e->Text();
    }
    std::string out;
    for (const auto& r : rows) {
      std::string state, dbName, info;
      if (!r.Scan(state, dbName, info)) out += "\n  " + state + " " + dbName + " " + info;
    }
    return out;
  }
  int64_t storedOrders(uint32_t guid) { return count("SELECT COUNT(*) FROM offline_op WHERE role = ?", {guid}); }
  int64_t appliedOrders() { return count("SELECT COUNT(*) FROM applied_bus_msg"); }

  bool offlineRoles(double n) const { return game->Metric(R"(game_role_cache_roles{state="offline"})") == n; }

  // The game server's channel on the bus.
  tools::nsqd::ChannelStats orderChannel() const {
    for (const auto& c : backend->BusStats()) {
      if (c.topic == "game1" && c.channel == "gm") return c;
    }
    return {};
  }
  // Every order published to the server has been finished.
  bool ordersSettled() const {
    auto c = orderChannel();
    return c.depth == 0 && c.inFlight == 0;
  }

  std::unique_ptr<testsupport::PrivateDb> privateDb;  // outlives the backend
  std::unique_ptr<testsupport::Backend> backend;
  std::unique_ptr<com::database::db::Conn> checker;
  std::unique_ptr<testsupport::GameServer> game;  // ends before the backend goes
  std::unique_ptr<pb::SrvService::Stub> stub;
};

// ---- Progress made while online is in the row after a SIGKILL, once the save interval passed.

struct IntervalCase {
  const char* name;
  int saveIntervalSec;
  bool levelUpSaved;  // whether the level-up reaches the row before the kill
};

void PrintTo(const IntervalCase& c, std::ostream* os) { *os << c.name; }

class SaveInterval : public Durability, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(SaveInterval, ProgressIsInTheRowWhenTheServerIsKilled) {
  const auto& tc = GetParam();
  makeBackend(false);
  startGame(fmt::format(R"("SaveIntervalSec": {})", tc.saveIntervalSec));
  const std::string acc = fmt::format("dur-interval-{}", tc.saveIntervalSec);

  auto s = open();
  const auto first = login(*s, acc);
  const uint32_t guid = first.player().guid();
  ASSERT_EQ(first.player().heros_size(), 1);
  const uint32_t heroGuid = first.player().heros().begin()->first;

  // An order from another server is written at once, whatever the interval.
  backend->SendGM(kServer, addChests(guid, 3));
  auto granted = s->RecvN(1);
  ASSERT_EQ(testsupport::IdsOf(granted), std::vector<uint32_t>{pb::S2CItem});
  EXPECT_EQ(testsupport::ItemOf(granted[0]).cnt(), 3u);
  // The player's own progress waits for the role's turn in the interval.
  const auto hero = levelUp(*s, heroGuid, 25);
  ASSERT_EQ(hero.level(), 2u);
  ASSERT_EQ(hero.exp(), 150u);

  if (tc.levelUpSaved) {
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
          auto r = row(acc);
          return r && r->data.heros().count(heroGuid) == 1 && r->data.heros().at(heroGuid).level() == 2;
        },
        20s))
        << "the level-up was not saved within the interval";
  } else {
    // Well past what an interval of 2 s needs.
    std::this_thread::sleep_for(4s);
  }
  killGame();
  s->Close();

  auto r = row(acc);
  ASSERT_TRUE(r) << "no row for " << acc;
  ASSERT_EQ(r->data.heros().count(heroGuid), 1u);
  EXPECT_EQ(countOf(r->data, kChest), 3u) << "the order's grant";
  EXPECT_EQ(r->data.heros().at(heroGuid).level(), tc.levelUpSaved ? 2u : 1u);
  EXPECT_EQ(r->data.heros().at(heroGuid).exp(), tc.levelUpSaved ? 150u : 0u);
  EXPECT_EQ(countOf(r->data, kExpItem), tc.levelUpSaved ? 888u - 25 : 888u);

  // The restarted server hands out what the row holds (plus this login's gift), and the
  // order, finished before the kill, is not applied again.
  restartGame();
  auto again = open();
  const auto second = login(*again, acc);
  EXPECT_EQ(second.player().guid(), guid);
  ASSERT_EQ(second.player().heros().count(heroGuid), 1u);
  EXPECT_EQ(second.player().heros().at(heroGuid).level(), tc.levelUpSaved ? 2u : 1u);
  EXPECT_EQ(countOf(second.player(), kChest), 3u);
  EXPECT_EQ(countOf(second.player(), kExpItem), (tc.levelUpSaved ? 888u - 25 : 888u) + 888u);
  EXPECT_TRUE(again->Close().ok());
}

INSTANTIATE_TEST_SUITE_P(Durability, SaveInterval,
                         ::testing::Values(IntervalCase{"Every2s", 2, true}, IntervalCase{"OnlyWhenOffline", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The database frozen, then killed and restarted, while players play, leave and get orders.

// A player online through the whole outage: level-ups one experience item at a time, each
// answered within a bound that only a stall of seconds breaks. Orders reaching it meanwhile are
// counted as they arrive.
struct Player {
  std::string acc;
  std::unique_ptr<Stream> s;
  uint32_t guid = 0;
  uint32_t heroGuid = 0;
  // Written by the playing thread only; read after it has ended.
  pb::MsgHero hero;
  uint32_t expItems = 0;
  uint32_t chests = 0;
  int answered = 0;
  std::chrono::milliseconds slowest{0};
  std::string failure;
};

// One level-up for `p`, its answer within `bound`; items of orders read on the way are counted.
// False (with p.failure set) when the stream broke or the answer was late or out of place.
bool playOnce(Player& p, std::chrono::milliseconds bound) {
  const auto sent = std::chrono::steady_clock::now();
  if (!p.s->Send(pb::C2SHero, testsupport::LevelUpMsg(p.heroGuid, kExpItem, 1))) {
    p.failure = "stream broken";
    return false;
  }
  // Items from orders may come in between; the hero's answer ends the request.
  for (;;) {
    auto m = p.s->Recv();
    if (!m) {
      p.failure = "stream ended";
      return false;
    }
    if (m->id() == pb::S2CItem) {
      pb::MsgItem it;
      it.ParseFromString(m->msg());
      if (it.id() == kExpItem) p.expItems = it.cnt();
      if (it.id() == kChest) p.chests = it.cnt();
      continue;
    }
    if (m->id() != pb::S2CHeroAck) {
      p.failure = fmt::format("unexpected message {}", m->id());
      return false;
    }
    pb::MsgHeroProto ack;
    ack.ParseFromString(m->msg());
    p.hero = ack.hero();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    p.slowest = std::max(p.slowest, took);
    ++p.answered;
    if (took > bound) {
      p.failure = fmt::format("answer {} took {} ms", p.answered, took.count());
      return false;
    }
    return true;
  }
}

// Players playing on a thread of their own, one request each in turn, until Stop (or the end of
// the scope, so that a failed assertion never leaves the thread running).
class Playing {
 public:
  explicit Playing(std::vector<Player*> players)
      : thread_([this, players = std::move(players)] {
          while (!stop_) {
            for (Player* p : players) {
              if (p->failure.empty()) playOnce(*p, kAnswerBound);
            }
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~Playing() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(Durability, DatabaseFrozenThenRestartedLosesAndDoublesNothing) {
  makeBackend(true);
  startGame(R"("SaveIntervalSec": 2)");

  // Online through the outage, leaving during it, and gone before it.
  std::vector<Player> stay(2), away(2), gone(1);
  int n = 0;
  for (auto* group : {&stay, &away, &gone}) {
    for (auto& p : *group) {
      p.acc = fmt::format("dur-outage-{}", n++);
      p.s = open();
      const auto ans = login(*p.s, p.acc);
      p.guid = ans.player().guid();
      ASSERT_EQ(ans.player().heros_size(), 1);
      p.heroGuid = ans.player().heros().begin()->first;
      p.hero = levelUp(*p.s, p.heroGuid, 25);
      ASSERT_EQ(p.hero.level(), 2u);
      p.expItems = 888 - 25;
    }
  }
  gone[0].s->Close();
  ASSERT_TRUE(testsupport::Eventually([&] { return offlineRoles(1); }, 20s));

  const int dbPid = privateDb->Pid();
  ASSERT_GT(dbPid, 0);
  ASSERT_EQ(::kill(dbPid, SIGSTOP), 0);

  std::vector<Player*> online;
  for (auto& p : stay) online.push_back(&p);
  Playing playing(online);

  // While the database is frozen: players leave, and orders come for them, for the role that was
  // gone already, and for the players still online.
  for (auto& p : away) EXPECT_TRUE(p.s->Close().ok()) << p.acc;
  EXPECT_TRUE(testsupport::Eventually([&] { return offlineRoles(3); }, 20s));
  std::map<uint32_t, std::vector<uint32_t>> orders;  // guid -> chest counts sent
  uint32_t next = 1;
  for (int round = 0; round < 2; ++round) {
    for (auto* group : {&stay, &away, &gone}) {
      for (auto& p : *group) {
        backend->SendGM(kServer, addChests(p.guid, next));
        orders[p.guid].push_back(next++);
      }
    }
  }
  std::this_thread::sleep_for(3s);

  // Killed while frozen, then started again on the same port.
  ASSERT_EQ(::kill(dbPid, SIGKILL), 0);
  ASSERT_TRUE(testsupport::Eventually([&] { return ::kill(dbPid, 0) != 0; }, 10s)) << "the killed server lingers";
  privateDb->Start();

  const auto sum = [&](uint32_t guid) {
    uint32_t total = 0;
    for (uint32_t c : orders[guid]) total += c;
    return total;
  };
  EXPECT_TRUE(testsupport::Eventually([&] { return ordersSettled(); }, 60s))
      << "orders still waiting: depth " << orderChannel().depth << ", in flight " << orderChannel().inFlight;
  // The players online get theirs while they play.
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        for (auto& p : stay) {
          auto r = row(p.acc);
          if (!r || countOf(r->data, kChest) != sum(p.guid)) return false;
        }
        return true;
      },
      30s));
  playing.Stop();
  // Items of orders saved since the last answer are on the stream ahead of the next one.
  for (auto& p : stay) {
    if (p.failure.empty()) playOnce(p, kAnswerBound);
  }
  for (auto& p : stay) {
    EXPECT_EQ(p.failure, "") << p.acc << " (slowest answer " << p.slowest.count() << " ms)";
    EXPECT_GT(p.answered, 30) << p.acc << ": played through the outage";
    EXPECT_EQ(p.chests, sum(p.guid)) << p.acc << ": each order once";
  }

  // Every order is recorded once; those for roles not online wait in the store, once each.
  EXPECT_EQ(appliedOrders(), static_cast<int64_t>(2 * (stay.size() + away.size() + gone.size())));
  for (auto* group : {&away, &gone}) {
    for (auto& p : *group) EXPECT_EQ(storedOrders(p.guid), 2) << p.acc;
  }
  for (auto& p : stay) EXPECT_EQ(storedOrders(p.guid), 0) << p.acc;

  // Every row is current: what was played before, during and after the outage.
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        for (auto* group : {&stay, &away, &gone}) {
          for (auto& p : *group) {
            auto r = row(p.acc);
            if (!r || r->data.heros().count(p.heroGuid) == 0) return false;
            const auto& h = r->data.heros().at(p.heroGuid);
            if (h.level() != p.hero.level() || h.exp() != p.hero.exp() || countOf(r->data, kExpItem) != p.expItems) {
              return false;
            }
          }
        }
        return true;
      },
      20s))
      << "a row does not hold what was played";
  for (auto* group : {&stay, &away, &gone}) {
    for (auto& p : *group) {
      auto r = row(p.acc);
      ASSERT_TRUE(r) << p.acc;
      EXPECT_EQ(r->data.heros().at(p.heroGuid).level(), p.hero.level()) << p.acc;
      EXPECT_EQ(r->data.heros().at(p.heroGuid).exp(), p.hero.exp()) << p.acc;
      EXPECT_EQ(countOf(r->data, kExpItem), p.expItems) << p.acc;
    }
  }

  // The stored orders arrive at the next login, each once, and leave the store with the save.
  for (auto* group : {&away, &gone}) {
    for (auto& p : *group) {
      auto s = open();
      std::vector<pb::SrvMsg> more;
      const auto ans = login(*s, p.acc, orders[p.guid].size(), &more);
      uint32_t last = countOf(ans.player(), kChest);
      EXPECT_EQ(last, 0u) << p.acc;
      for (const auto& m : more) {
        auto it = testsupport::ItemOf(m);
        EXPECT_EQ(it.id(), kChest);
        last = it.cnt();
      }
      EXPECT_EQ(last, sum(p.guid)) << p.acc;
      EXPECT_TRUE(testsupport::Eventually([&] { return storedOrders(p.guid) == 0; }, 20s)) << p.acc;
      EXPECT_TRUE(testsupport::Eventually(
          [&] {
            auto r = row(p.acc);
            return r && countOf(r->data, kChest) == sum(p.guid);
          },
          20s))
          << p.acc;
      EXPECT_TRUE(s->Close().ok());
    }
  }
  for (auto& p : stay) p.s->Close();
}

// ---- An order applied in memory whose write a crash cut short: applied once after the restart.

struct CutShortCase {
  const char* name;
  bool online;  // online: the role's save is held; offline: the stored event's insert is held
};

void PrintTo(const CutShortCase& c, std::ostream* os) { *os << c.name; }

class CutShort : public Durability, public ::testing::WithParamInterface<CutShortCase> {};

TEST_P(CutShort, OrderWhoseWriteNeverFinishedIsAppliedOnceAfterTheRestart) {
  const auto& tc = GetParam();
  makeBackend(false);
  // Only the order's own save writes the role while it is online.
  startGame(R"("SaveIntervalSec": 0)");
  const std::string acc = fmt::format("dur-cut-{}", tc.name);

  auto s = open();
  const uint32_t guid = login(*s, acc).player().guid();
  if (!tc.online) {
    EXPECT_TRUE(s->Close().ok());
    s.reset();
    ASSERT_TRUE(testsupport::Eventually([&] { return offlineRoles(1); }, 20s));
    // Its offline save is written before the lock below is taken.
    ASSERT_TRUE(testsupport::Eventually([&] { return row(acc) && row(acc)->data.heros_size() == 1; }, 20s));
  }

  // Another connection holds the lock the order's write needs: the write waits in the database
  // (the order itself was checked against applied_bus_msg, which nothing locks).
  com::database::db::Conn locker(backend->GameDsn());
  ASSERT_FALSE(locker.Begin());
  int64_t held = 0;
  if (tc.online) {
    ASSERT_FALSE(locker.QueryRow("SELECT COUNT(*) FROM role_in_db WHERE guid = ? FOR UPDATE", {guid}, held));
  } else {
    ASSERT_FALSE(locker.QueryRow("SELECT COUNT(*) FROM offline_op WHERE role = ? FOR UPDATE", {guid}, held));
  }

  backend->SendGM(kServer, addChests(guid, 3));
  if (tc.online) {
    auto granted = s->RecvN(1);
    ASSERT_EQ(testsupport::IdsOf(granted), std::vector<uint32_t>{pb::S2CItem}) << "applied to the role online";
    EXPECT_EQ(testsupport::ItemOf(granted[0]).cnt(), 3u);
  }
  ASSERT_TRUE(aWriteWaitsForALock()) << "the order's write never reached the database; stored " << storedOrders(guid)
                                     << ", applied " << appliedOrders() << "; transactions: " << transactions();

  killGame();
  if (s) s->Close();
  // The killed server's transaction can never commit: its write goes through once the lock is
  // free, and is rolled back when the database finds the connection gone.
  locker.Rollback();
  EXPECT_EQ(appliedOrders(), 0);
  EXPECT_EQ(storedOrders(guid), 0);
  ASSERT_TRUE(row(acc));
  EXPECT_EQ(countOf(row(acc)->data, kChest), 0u);

  // The bus delivers the unfinished order again; with its role not online, it is stored once.
  restartGame();
  EXPECT_TRUE(testsupport::Eventually([&] { return storedOrders(guid) == 1 && ordersSettled(); }, 30s))
      << "stored " << storedOrders(guid);
  EXPECT_EQ(appliedOrders(), 1);

  auto again = open();
  std::vector<pb::SrvMsg> more;
  const auto ans = login(*again, acc, 1, &more);
  EXPECT_EQ(countOf(ans.player(), kChest), 0u);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(testsupport::ItemOf(more[0]).id(), kChest);
  EXPECT_EQ(testsupport::ItemOf(more[0]).cnt(), 3u);
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return storedOrders(guid) == 0 && row(acc) && countOf(row(acc)->data, kChest) == 3; }, 20s))
      << "the delivered order is saved and leaves the store";
  // Nothing else comes: the order is not redelivered.
  EXPECT_TRUE(again->Send(pb::C2SHero, testsupport::LevelUpMsg(ans.player().heros().begin()->first, kExpItem, 1)));
  EXPECT_EQ(testsupport::IdsOf(again->RecvN(2)), (std::vector<uint32_t>{pb::S2CItem, pb::S2CHeroAck}));
  EXPECT_TRUE(again->Close().ok());
}

INSTANTIATE_TEST_SUITE_P(Durability, CutShort,
                         ::testing::Values(CutShortCase{"Online", true}, CutShortCase{"Offline", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- An order the bus delivers again once its effect is written is finished without effect.

TEST_F(Durability, OrderDeliveredAgainAfterItsWriteIsNotAppliedTwice) {
  // The daemon gives up waiting for a finish after a second and delivers the order again, while
  // the first delivery's write is still held.
  makeBackend(false, true, 1s);
  startGame(R"("SaveIntervalSec": 0)");
  const std::string acc = "dur-again";
  auto s = open();
  const auto ans = login(*s, acc);
  const uint32_t guid = ans.player().guid();

  com::database::db::Conn locker(backend->GameDsn());
  ASSERT_FALSE(locker.Begin());
  int64_t held = 0;
  ASSERT_FALSE(locker.QueryRow("SELECT COUNT(*) FROM role_in_db WHERE guid = ? FOR UPDATE", {guid}, held));
  backend->SendGM(kServer, addChests(guid, 3));
  auto granted = s->RecvN(1);
  ASSERT_EQ(testsupport::IdsOf(granted), std::vector<uint32_t>{pb::S2CItem});
  EXPECT_EQ(testsupport::ItemOf(granted[0]).cnt(), 3u);
  ASSERT_TRUE(aWriteWaitsForALock()) << "the order's save never reached the database";
  EXPECT_TRUE(testsupport::Eventually([&] { return orderChannel().timedOut >= 1; }, 20s))
      << "the daemon did not take the order back";
  locker.Rollback();

  EXPECT_TRUE(
      testsupport::Eventually([&] { return ordersSettled() && row(acc) && countOf(row(acc)->data, kChest) == 3; }, 30s))
      << "the order was not written and finished";
  EXPECT_EQ(appliedOrders(), 1);
  // The copy delivered again changed nothing: the next answer is the level-up's own.
  EXPECT_TRUE(s->Send(pb::C2SHero, testsupport::LevelUpMsg(ans.player().heros().begin()->first, kExpItem, 1)));
  auto next = s->RecvN(2);
  ASSERT_EQ(testsupport::IdsOf(next), (std::vector<uint32_t>{pb::S2CItem, pb::S2CHeroAck}));
  EXPECT_EQ(testsupport::ItemOf(next[0]).id(), kExpItem);
  EXPECT_EQ(countOf(row(acc)->data, kChest), 3u);
  EXPECT_TRUE(s->Close().ok());
}

// ---- An order published while the server still waits for its configuration.

TEST_F(Durability, OrderPublishedBeforeTheConfigurationReachesTheRole) {
  makeBackend(false);
  // The role exists from an earlier run of the server.
  startGame(R"("SaveIntervalSec": 2)");
  const std::string acc = "dur-early";
  uint32_t guid = 0;
  {
    auto s = open();
    guid = login(*s, acc).player().guid();
    EXPECT_TRUE(s->Close().ok());
  }
  ASSERT_EQ(game->Stop(60s), 0);

  // Started again with nobody to answer its configuration request: no database yet.
  backend->StopManage();
  restartGame(/*ready=*/false);
  backend->SendGM(kServer, addChests(guid, 3));
  // The order goes back to the bus while the server waits, more often than the attempt limit
  // allows, without being given up.
  EXPECT_TRUE(testsupport::Eventually([&] { return orderChannel().requeued > kMaxAttempts; }, 30s))
      << "requeued " << orderChannel().requeued;
  EXPECT_FALSE(game->Serving()) << "the server should still wait for its configuration";
  EXPECT_EQ(game->Wait(0ms), std::nullopt) << "the server ended while waiting";

  backend->StartManage();
  waitServing();
  EXPECT_TRUE(testsupport::Eventually([&] { return storedOrders(guid) == 1 && ordersSettled(); }, 30s))
      << "stored " << storedOrders(guid);
  EXPECT_EQ(game->Log().find("giving up"), std::string::npos);

  auto s = open();
  std::vector<pb::SrvMsg> more;
  login(*s, acc, 1, &more);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(testsupport::ItemOf(more[0]).id(), kChest);
  EXPECT_EQ(testsupport::ItemOf(more[0]).cnt(), 3u);
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return storedOrders(guid) == 0 && row(acc) && countOf(row(acc)->data, kChest) == 3; }, 20s));
  EXPECT_TRUE(s->Close().ok());
}

// ---- A stop while the database is frozen: it waits for the saves up to StopTimeoutSec, then ends.

struct FrozenStopCase {
  const char* name;
  int stopTimeoutSec;
  std::optional<std::chrono::seconds> thawAfter;  // the database thaws this long after the signal
};

void PrintTo(const FrozenStopCase& c, std::ostream* os) { *os << c.name; }

class FrozenStop : public Durability, public ::testing::WithParamInterface<FrozenStopCase> {};

TEST_P(FrozenStop, StopEndsWithZeroAndSavesWhatTheDatabaseTakesInTime) {
  const auto& tc = GetParam();
  makeBackend(true);
  startGame(fmt::format(R"("SaveIntervalSec": 0, "StopTimeoutSec": {})", tc.stopTimeoutSec));
  const std::string acc = "dur-frozen-stop";
  auto s = open();
  const auto ans = login(*s, acc);
  const uint32_t heroGuid = ans.player().heros().begin()->first;
  ASSERT_EQ(levelUp(*s, heroGuid, 25).level(), 2u);

  const int dbPid = privateDb->Pid();
  ASSERT_GT(dbPid, 0);
  ASSERT_EQ(::kill(dbPid, SIGSTOP), 0);
  game->child()->signal(SIGTERM);
  if (tc.thawAfter) {
    std::this_thread::sleep_for(*tc.thawAfter);
    EXPECT_EQ(game->Wait(0ms), std::nullopt) << "the stop did not wait for the role's save";
    ::kill(dbPid, SIGCONT);
  }
  // The stop's own bound and plenty besides: only a stop that waits on the database for ever fails.
  EXPECT_EQ(game->Wait(std::chrono::seconds(tc.stopTimeoutSec + 20)), 0) << "the stop did not end";
  ::kill(dbPid, SIGCONT);
  s->Close();

  // A database frozen past the timeout may still take the save the server handed it before it
  // ended; one that thawed in time must have it.
  if (tc.thawAfter) {
    auto r = row(acc);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->data.heros().count(heroGuid), 1u);
    EXPECT_EQ(r->data.heros().at(heroGuid).level(), 2u) << "the level-up was not saved by the stop";
  }
}

INSTANTIATE_TEST_SUITE_P(Durability, FrozenStop,
                         ::testing::Values(FrozenStopCase{"ThawedWithinTheTimeout", 15, 3s},
                                           FrozenStopCase{"FrozenPastTheTimeout", 3, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
