// Login, hand-over and reconnection through the real stream port: a gRPC client stands for the
// gateway, the handlers and the role manager are the server's own, roles live in a real MariaDB.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "com/database/db/db.h"
#include "com/database/db/testing.h"
#include "com/database/orm/orm.h"
#include "com/log/log.h"
#include "game/app/app.h"
#include "game/logic/components/testing.h"
#include "game/logic/handler/handler.h"
#include "game/logic/role/role_db.h"
#include "game/logic/role/role_lifecycle.h"
#include "game/logic/role/role_manager.h"
#include "game/network/stream_server.h"
#include "game/offline_ops/applied_bus_msgs.h"
#include "game/offline_ops/offline_ops.h"
#include "game/online/registry.h"
#include "game/setup/setup.h"
#include "game/startup/database_steps.h"
#include "pb/msg.pb.h"
#include "pb/msg_base.pb.h"
#include "pb/msg_id_cli2ser.pb.h"
#include "pb/msg_id_ser2cli.pb.h"
#include "pb/msg_player.pb.h"
#include "pb/msg_server.pb.h"
#include "pb/service.grpc.pb.h"
#include "testsupport/eventually.h"
#include "testsupport/gateway.h"
#include "testsupport/mariadb.h"

namespace {

using namespace std::chrono_literals;
namespace db = com::database::db;
namespace role = game::logic::role;

using testsupport::Eventually;
using testsupport::kLoginAnswer;
using testsupport::Stream;
const auto login = testsupport::LoginMsg;
const auto reconn = testsupport::ReConnMsg;

// All tests share one database, one stream server and one channel, and the accounts they create
// stay in the table and the role cache. Each test therefore uses account names of its own; a
// reused name would change the hero counts and saved lengths that the tests expect.
class LoginTest : public ::testing::Test {
 protected:
  // The setup runs in dependency order: tables and schema first, then the database manager, then
  // the hooks and handlers, and the listening port last, so that no message can arrive before its
  // handler is registered. A failed ASSERT returns from here at once and leaves the later static
  // pointers null.
  static void SetUpTestSuite() {
    com::log::SetLevel(6);
    game::setup::Setup.ID = 1;
    game::logic::components::testing::LoadTables({game::logic::components::testing::SampleTable("GoodsList"),
                                                  game::logic::components::testing::SampleTable("SpecialItem"),
                                                  game::logic::components::testing::SampleTable("HeroAttri")});
    d_ = new testsupport::TestDatabase(testsupport::SharedDb());
    {
      // The block ends this session before the database manager opens its own access to the
      // migrated schema.
      com::database::orm::Session s(d_->Dsn(), false);
      ASSERT_FALSE(game::startup::MigrateSchema(s));
    }
    const auto& srv = d_->server();
    ASSERT_FALSE(db::Mgr().Init(srv.user, srv.password, srv.host, srv.port, d_->name()));
    game::offline_ops::SetGrantsOpen(true);
    // New guids are counted up from the start of block 1, matching server ID 1. FirstLogin relies
    // on this when it expects a guid above GuidBlockSize.
    role::LastIssuedGuid = 1 * role::GuidBlockSize;

    // No bus in this test: the center's notices are dropped.
    auto ports = role::testing::DefaultPorts();
    ports.sendToCenter = [](uint32_t, const google::protobuf::Message&) {};
    role::testing::SetPorts(ports);
    role::InstallRoleMgr();
    // This hook and the poster below are the two halves of offline delivery: the poster stores an
    // event for a role that is not online, and the deliver function handles it once the role logs
    // in.
    game::offline_ops::SetDeliver(game::logic::handler::DeliverStoredEvent);
    game::online::SetOfflineEventPoster([](game::online::Event evt, uint32_t guid) {
      game::offline_ops::OfflineOpManager().PostOfflineEvent(std::move(evt), guid);
    });
    role::AddOfflineHook();
    game::logic::handler::RegisterEventHandlers();
    game::logic::handler::RegisterClientHandlers();

    std::string err;
    // Port 0 lets the system pick a free port, which Port() then reports. The static pointer takes
    // over ownership through release(), and TearDownTestSuite deletes it.
    server_ = game::network::StreamServer::Listen(0, &err).release();
    ASSERT_NE(server_, nullptr) << err;
    channel_ = new std::shared_ptr<grpc::Channel>(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials()));
  }
  // Users go before what they use: the client channel, then the server, then the database manager,
  // and the database itself last.
  static void TearDownTestSuite() {
    delete channel_;
    delete server_;
    db::Mgr().Stop();
    role::SetOnLoadRoleData(nullptr);
    delete d_;
  }
  void SetUp() override { stub_ = pb::SrvService::NewStub(*channel_); }
  void TearDown() override {
    // A session can leave the registry a little after the client has seen its stream end. Waiting
    // here keeps one test's sessions out of the next one's, which matters to
    // StopSavesTheRolesOnline because it expects a count of exactly 0.
    EXPECT_TRUE(Eventually([] { return game::online::OpenSessionCount() == 0; }));
  }

  // Level and data length of the account's row.
  std::pair<int64_t, int64_t> stored(const std::string& acc) {
    // The pair stays at -1, -1 when the query fails, so a failure cannot pass for an unsaved role.
    // A row whose data is NULL reads as length 0, which the tests take to mean "not saved yet".
    std::pair<int64_t, int64_t> got{-1, -1};
    auto e = d_->conn().QueryRow("SELECT level, COALESCE(LENGTH(data), 0) FROM role_in_db WHERE acc = ?", {acc},
                                 got.first, got.second);
    EXPECT_FALSE(e) << e->Text();
    return got;
  }
  int64_t rows(const std::string& acc) {
    int64_t n = -1;
    auto e = d_->conn().QueryRow("SELECT count(*) FROM role_in_db WHERE acc = ?", {acc}, n);
    EXPECT_FALSE(e) << e->Text();
    return n;
  }

  // These are raw pointers so that TearDownTestSuite decides when the objects die, instead of
  // leaving it to static destruction after main.
  static inline testsupport::TestDatabase* d_ = nullptr;
  static inline game::network::StreamServer* server_ = nullptr;
  static inline std::shared_ptr<grpc::Channel>* channel_ = nullptr;
  std::unique_ptr<pb::SrvService::Stub> stub_;
};

TEST_F(LoginTest, FirstLoginCreatesTheRowAndAnswersAfterTheGrants) {
  Stream s(*stub_);
  ASSERT_TRUE(s.Send(pb::C2SLogin, login("e2e-first")));
  pb::MsgLoginForCli ans;
  EXPECT_EQ(s.RecvIds(4, &ans), kLoginAnswer);
  EXPECT_EQ(ans.ret(), pb::LCSuccess);
  EXPECT_EQ(ans.player().account(), "e2e-first");
  // The counter started at exactly GuidBlockSize, so a guid issued by this suite is larger.
  EXPECT_GT(ans.player().guid(), role::GuidBlockSize);
  EXPECT_EQ(ans.player().heros_size(), 1);
  EXPECT_EQ(rows("e2e-first"), 1);
  EXPECT_TRUE(s.Close().ok());
  // Going offline saves the role with its grants.
  EXPECT_TRUE(Eventually([&] {
    // The barrier is repeated in each round because the save is queued only once the server has
    // noticed the end of the stream. A single barrier before the loop could pass before there was
    // anything to wait for.
    db::testing::WriteBarrier();
    return stored("e2e-first").second > 0;
  }));
}

TEST_F(LoginTest, SecondLoginElsewhereHandsTheRoleOverWithoutASave) {
  Stream a(*stub_);
  ASSERT_TRUE(a.Send(pb::C2SLogin, login("e2e-two")));
  pb::MsgLoginForCli first;
  ASSERT_EQ(a.RecvIds(4, &first), kLoginAnswer);

  Stream b(*stub_);
  ASSERT_TRUE(b.Send(pb::C2SLogin, login("e2e-two")));
  // The kick must be the very next message on the old stream, so any other message sent to it
  // after the login answer would fail here.
  EXPECT_EQ(a.RecvIds(1), std::vector<uint32_t>{pb::Gm2GtKickRole});
  pb::MsgLoginForCli second;
  EXPECT_EQ(b.RecvIds(4, &second), kLoginAnswer);
  EXPECT_EQ(second.player().guid(), first.player().guid()) << "the same role, handed over";
  // One hero comes from each login, 1 + 1 = 2. As the row still holds no data at this point, the
  // first hero can only have come from the role in memory.
  EXPECT_EQ(second.player().heros_size(), 2) << "the grants of the second login too";

  // The old stream's end neither saves nor takes the role from the new one.
  EXPECT_TRUE(a.Close().ok());
  // An unwanted save might still be in the queue, so the writes are flushed before the length is
  // read. Without the barrier a 0 could just mean "not written yet".
  db::testing::WriteBarrier();
  EXPECT_EQ(stored("e2e-two").second, 0) << "no save in between";
  Stream c(*stub_);
  ASSERT_TRUE(c.Send(pb::C2SLogin, login("e2e-two")));
  // The third login finds out who holds the role. Had the end of stream a released it, there would
  // be nobody to kick and b would receive nothing.
  EXPECT_EQ(b.RecvIds(1), std::vector<uint32_t>{pb::Gm2GtKickRole}) << "b still held the role";
  EXPECT_EQ(c.RecvIds(4), kLoginAnswer);
  EXPECT_TRUE(b.Close().ok());
  EXPECT_TRUE(c.Close().ok());
}

TEST_F(LoginTest, ReconnectionTakesTheCachedRoleWithoutGrants) {
  uint32_t guid = 0;
  {
    Stream s(*stub_);
    ASSERT_TRUE(s.Send(pb::C2SLogin, login("e2e-back")));
    pb::MsgLoginForCli ans;
    ASSERT_EQ(s.RecvIds(4, &ans), kLoginAnswer);
    guid = ans.player().guid();
    EXPECT_TRUE(s.Close().ok());
  }
  // The offline report reaches the manager after the session has left the registry.
  Stream r(*stub_);
  pb::MsgLoginForCli ans;
  ASSERT_TRUE(Eventually([&] {
    auto e = role::RoleManager().Entry("e2e-back");
    // The account may have no entry, so the pointer is tested before its state is read.
    return e && e->State == role::RoleCacheState::RoleOffline;
  }));
  ASSERT_TRUE(r.Send(pb::C2SReConn, reconn("e2e-back")));
  EXPECT_EQ(r.RecvIds(1, &ans), std::vector<uint32_t>{pb::S2CReConnAck}) << "no grants";
  EXPECT_EQ(ans.ret(), pb::LCSuccess);
  EXPECT_EQ(ans.player().guid(), guid);
  // A full login would have added a second hero, as in the hand-over test, so a count of 1
  // confirms that the grants were skipped.
  EXPECT_EQ(ans.player().heros_size(), 1);
  EXPECT_TRUE(r.Close().ok());
}

TEST_F(LoginTest, ReconnectionOfAnUnknownAccountIsRefusedAndKicked) {
  Stream r(*stub_);
  // No other test may log in with this account, because a role left in the cache could be
  // reconnected to.
  ASSERT_TRUE(r.Send(pb::C2SReConn, reconn("e2e-never")));
  pb::MsgLoginForCli ans;
  EXPECT_EQ(r.RecvIds(2, &ans), (std::vector<uint32_t>{pb::S2CReConnAck, pb::Gm2GtKickRole}));
  EXPECT_EQ(ans.ret(), pb::LCCanNotReConn);
  EXPECT_FALSE(ans.has_player());
  EXPECT_TRUE(r.Close().ok());
}

TEST_F(LoginTest, HeroRequestBeforeLoginIsIgnoredAndAfterItIsAnswered) {
  Stream s(*stub_);
  pb::MsgHeroProto lvl;
  lvl.set_op(pb::MsgHeroProto::LevelUp);
  ASSERT_TRUE(s.Send(pb::C2SHero, lvl));  // no role yet: no answer
  ASSERT_TRUE(s.Send(pb::C2SLogin, login("e2e-hero")));
  pb::MsgLoginForCli ans;
  // If the early hero request had been answered, its id would come first among these four and the
  // comparison would fail.
  ASSERT_EQ(s.RecvIds(4, &ans), kLoginAnswer) << "nothing before the login's answer";
  ASSERT_EQ(ans.player().heros_size(), 1);
  // The size check above makes begin() valid here. The map's key is the hero's guid, and the
  // request carries it both at the top level and inside upreq.
  lvl.set_guid(ans.player().heros().begin()->first);
  lvl.mutable_upreq()->set_guid(lvl.guid());
  ASSERT_TRUE(s.Send(pb::C2SHero, lvl));
  auto m = s.Recv();
  ASSERT_TRUE(m);
  // Only the id of the answer is checked; whether the level-up itself succeeded is not part of
  // this test.
  EXPECT_EQ(m->id(), static_cast<uint32_t>(pb::S2CHeroAck));
  EXPECT_TRUE(s.Close().ok());
}

// Builds an order in the command's text form: a count of 7 gives "mtype: Good oriname: 4 count:
// 7".
std::shared_ptr<pb::MsgGMTask> addItem4(uint32_t guid, int count) {
  return std::make_shared<pb::MsgGMTask>(
      testsupport::RoleCmd(guid, "additem", "mtype: Good oriname: 4 count: " + std::to_string(count)));
}

TEST_F(LoginTest, GMOrderReachesAnOnlineRoleAtOnce) {
  Stream s(*stub_);
  ASSERT_TRUE(s.Send(pb::C2SLogin, login("e2e-gm")));
  pb::MsgLoginForCli ans;
  ASSERT_EQ(s.RecvIds(4, &ans), kLoginAnswer);
  // The handler is called directly, in place of a message from the bus. The two GM tests use
  // different delivery ids, so neither order can be taken for a repeat of the other.
  game::logic::handler::onManageGMOrder(addItem4(ans.player().guid(), 7), 1, com::mq::Delivery{"login-test-gm-01", 1});
  EXPECT_EQ(s.RecvIds(1), std::vector<uint32_t>{pb::S2CItem});
  EXPECT_TRUE(s.Close().ok());
}

// The role exists in the database but is not online here (offline-operation loads of one role are
// at most one per 5 s, so the role has not logged in recently).
TEST_F(LoginTest, GMOrderForAnOfflineRoleIsDeliveredAtItsNextLogin) {
  const uint32_t guid = 2 * role::GuidBlockSize + 5;  // clear of the guids this suite creates
  // The row is written by SQL and not by a login, so the role exists without ever having been
  // online in this process.
  d_->Exec("INSERT INTO role_in_db (guid, acc, name, level) VALUES (" + std::to_string(guid) +
           ", 'e2e-gm-off', 'x', 1)");
  game::logic::handler::onManageGMOrder(addItem4(guid, 5), 1, com::mq::Delivery{"login-test-gm-02", 1});
  int64_t n = -1;
  ASSERT_TRUE(Eventually([&] {
    db::testing::WriteBarrier();
    // A query error counts as "not yet" and is retried, since the count is looked at only when the
    // query succeeded.
    return !d_->conn().QueryRow("SELECT count(*) FROM offline_op WHERE role = ?", {guid}, n) && n == 1;
  })) << "stored for the next login";

  Stream s(*stub_);
  ASSERT_TRUE(s.Send(pb::C2SLogin, login("e2e-gm-off")));
  std::vector<uint32_t> want = kLoginAnswer;
  want.push_back(pb::S2CItem);  // the stored order, after the login's answer
  EXPECT_EQ(s.RecvIds(5), want);
  // The order is removed by a write of its own, which may come after the client has received the
  // item, so the table is polled.
  EXPECT_TRUE(Eventually([&] {
    db::testing::WriteBarrier();
    return !d_->conn().QueryRow("SELECT count(*) FROM offline_op WHERE role = ?", {guid}, n) && n == 0;
  })) << "delivered orders are deleted";
  EXPECT_TRUE(s.Close().ok());
}

// A stop with roles online: their streams end, their roles go offline and the saves are written
// before the stop returns, so the progress made since login is in the database.
TEST_F(LoginTest, StopSavesTheRolesOnline) {
  // The stop is given a server of its own, because shutting down the shared one would break the
  // tests that run after this one. The role manager and the session registry are still the shared
  // ones.
  std::string err;
  auto own = game::network::StreamServer::Listen(0, &err);
  ASSERT_TRUE(own) << err;
  auto stub = pb::SrvService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(own->Port()), grpc::InsecureChannelCredentials()));
  Stream a(*stub), b(*stub);
  ASSERT_TRUE(a.Send(pb::C2SLogin, login("e2e-stop-a")));
  ASSERT_TRUE(b.Send(pb::C2SLogin, login("e2e-stop-b")));
  ASSERT_EQ(a.RecvIds(4), kLoginAnswer);
  ASSERT_EQ(b.RecvIds(4), kLoginAnswer);
  ASSERT_EQ(stored("e2e-stop-a").second, 0) << "nothing saved while online";

  // The deadline is a point in time, not a duration, and covers the whole stop. The callback
  // closes the streams, which is what sends the roles offline and queues their saves.
  EXPECT_TRUE(game::app::StopGracefully([&] { own->Shutdown(); }, std::chrono::steady_clock::now() + 30s));
  for (const char* acc : {"e2e-stop-a", "e2e-stop-b"}) {
    // There is deliberately no barrier or polling here: the saves must already be in the database
    // when StopGracefully returns.
    EXPECT_GT(stored(acc).second, 0) << acc << ": saved with its grants";
  }
  EXPECT_EQ(game::online::OpenSessionCount(), 0);
  // StopGracefully waits for the writes without stopping the queues: the suite goes on.
  ASSERT_TRUE(db::Mgr().Ready());
}

}  // namespace
