/*
 * Runs a real OfflineOpMgr against a test database, with a fake deliverer standing in for the
 * roles' sessions. Events enter through PostOfflineEvent or as rows inserted by hand, a Load reads
 * them back, and the deliverer records what it accepts or answers as policy_ tells it. Work passes
 * over several tasks, so a test calls settle() between asking and checking. Time is the fixture's
 * now_, which moves only when a test adds to it, so cool-downs are exact and need no sleeping.
 */
#include "game/offline_ops/offline_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <regex>

#include "com/database/db/testing.h"
#include "com/database/orm/orm.h"
#include "com/log/log.h"
#include "game/offline_ops/applied_bus_msgs.h"
#include "pb/msg_fight.pb.h"
#include "pb/msg_server.pb.h"
#include "testsupport/log_capture.h"
#include "testsupport/mariadb.h"

namespace game::offline_ops {
namespace {

namespace db = com::database::db;
namespace orm = com::database::orm;

using db::testing::FnTask;

// An event the fake session accepted, with the session it was meant for. Refused events leave no
// entry here and show only in calls_.
struct Delivered {
  uint32_t ses;
  online::Event evt;
};

// The columns the tests compare. The role is left out because the query in rows() already fixes
// it.
struct StoredRow {
  std::string uid;
  uint32_t type;
  std::optional<std::string> data;
};

// The fixture owns the database, the manager and the recording deliverer. Deliveries run on their
// own tasks, so what they touch is guarded by mu_ or atomic.
class OfflineOps : public ::testing::Test {
 protected:
  void SetUp() override {
    com::log::SetLevel(6);
    d_ = std::make_unique<testsupport::TestDatabase>(testsupport::SharedDb());
    orm::Session s(d_->Dsn(), false);
    // The tables must exist before the manager is built, since its reads and writes go straight to
    // them.
    ASSERT_FALSE(orm::AutoMigrate(s, OfflineOp::Model()));
    ASSERT_FALSE(orm::AutoMigrate(s, AppliedBusMsg::Model()));
    const auto& srv = d_->server();
    ASSERT_FALSE(db::Mgr().Init(srv.user, srv.password, srv.host, srv.port, d_->name()));
    // Runs on delivery tasks, possibly for several roles at once, hence the lock over the decision
    // and the recording together: the count given to policy_ cannot change before the event is
    // added.
    SetDeliver([this](uint32_t ses, online::Event evt) {
      std::lock_guard lk(mu_);
      Delivery d = policy_ ? policy_(delivered_.size()) : Delivery::Accepted;
      if (d == Delivery::Accepted) {
        // What the role does with an event that changes it: applies it and saves, and the save
        // deletes the event's row in its transaction.
        if (evt.grant && !evt.grant->StoredOpUid.empty()) {
          // The write is only queued here. The lambda takes its own copy of the grant, so moving
          // the event into delivered_ below does not take it away.
          db::Write(std::make_unique<FnTask>(
              [g = evt.grant](db::Conn& c) { EXPECT_FALSE(WriteWithGrants(c, {g}, [] { return db::Err(); })); }));
        }
        delivered_.push_back({ses, std::move(evt)});
      }
      // Counts refusals too, which lets a test see that a load reached the deliverer although its
      // rows stayed.
      ++calls_;
      return d;
    });
    mgr_ = std::make_unique<OfflineOpMgr>([this] { return now_.load(); });
  }
  // The order matters: the manager's destructor waits for running deliveries, which still call the
  // deliverer and queue writes, so it goes before the database manager and before the deliverer.
  // The database itself goes last.
  void TearDown() override {
    mgr_.reset();
    db::Mgr().Stop();
    SetDeliver(nullptr);
    d_.reset();
  }

  // Waits until everything the manager was asked so far has reached the database.
  void settle() {
    // Each step waits for work that the step before may have started: requests put loads on the
    // read queue, a read queued behind them ends after them, loads start deliveries, and
    // deliveries queue the writes that the last step waits for. In another order, a check could
    // look before the rows are gone.
    mgr_->Flush();
    std::latch read(1);
    db::Read(std::make_unique<FnTask>([&](db::Conn&) { read.count_down(); }));
    read.wait();
    mgr_->WaitDeliveries();
    db::Mgr().Close();
  }

  // Reads over the test database's own connection. Sorting by uid gives a fixed order to compare,
  // which is also the numeric order for UIDs made by uid().
  std::vector<StoredRow> rows(uint32_t role) {
    db::Rows rs;
    auto e = d_->conn().Query("SELECT uid, type, data FROM offline_op WHERE role = ? ORDER BY uid", {role}, rs);
    EXPECT_FALSE(e) << e->Text();
    std::vector<StoredRow> out;
    for (const auto& r : rs) {
      StoredRow row;
      // The optional keeps NULL apart from an empty blob, a difference the stored data relies on.
      EXPECT_FALSE(r.Scan(row.uid, row.type, row.data));
      out.push_back(row);
    }
    return out;
  }

  // Stores a row behind the manager's back, with a UID the test chooses; nullopt becomes NULL. A
  // failed ASSERT here ends only this helper, not the test that called it.
  void insert(const std::string& uid, uint32_t role, uint32_t type, std::optional<std::string> data) {
    ASSERT_FALSE(
        d_->conn().Exec("INSERT INTO offline_op VALUES (?, ?, ?, ?)", {uid, role, type, db::Arg::Bytes(data)}));
  }

  // Has three answers: recorded, not recorded, and nullopt when the query itself failed. Comparing
  // with a filled optional therefore never mistakes a database error for "not recorded".
  std::optional<bool> WasAppliedHere(const std::string& id) {
    int64_t at = 0;
    auto e = d_->conn().QueryRow("SELECT applied_at FROM applied_bus_msg WHERE msg_id = ?", {db::Arg::Bytes(id)}, at);
    if (!e) return true;
    if (e->NoRows()) return false;
    return std::nullopt;
  }

  // Empties the list as it returns it, so the accepted count that policy_ sees starts again from
  // zero.
  std::vector<Delivered> takeDelivered() {
    std::lock_guard lk(mu_);
    return std::exchange(delivered_, {});
  }

  std::unique_ptr<testsupport::TestDatabase> d_;
  std::unique_ptr<OfflineOpMgr> mgr_;
  // The manager's clock in seconds. Atomic because the manager's task reads it while the test's
  // thread moves it.
  std::atomic<int64_t> now_{1000};
  std::mutex mu_;
  // Decides the outcome from the number of events accepted so far; empty accepts everything. The
  // deliverer reads it under mu_ but tests assign it without the lock, so change it only while no
  // delivery can be running: before the first load or after settle().
  std::function<Delivery(size_t acceptedSoFar)> policy_;
  std::vector<Delivered> delivered_;
  int calls_ = 0;
};

// Only the command differs between calls, so tests tell events apart by mcmd().
pb::MsgGMTask gmTask(const std::string& cmd) {
  pb::MsgGMTask t;
  t.set_mcmd(cmd);
  t.set_params("1001 5");
  t.set_mplayerid(77);
  return t;
}

// Padding to twelve digits makes text order equal number order, for example uid(2) sorts before
// uid(10).
std::string uid(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

// Sends each kind of event through the whole round trip: post, row, load, delivery, deletion. Each
// case has its own role, 101 to 104, so no load falls into the cool-down of the case before
// although the clock stands still.
TEST_F(OfflineOps, EventsAreStoredAndDeliveredByTheirTypeAtTheNextLogin) {
  pb::MsgBattleFinishData finish;
  finish.set_winner(2);
  finish.set_battleid(31);
  struct Case {
    const char* name;
    online::GameEvent type;
    std::shared_ptr<const google::protobuf::Message> data;
    const char* typeName;  // of the delivered data; empty for none
  } cases[] = {
      {"GM order", online::GMOrder, std::make_shared<pb::MsgGMTask>(gmTask("additem")), "pb.MsgGMTask"},
      {"battle result", online::BattleFinish, std::make_shared<pb::MsgBattleFinishData>(finish),
       "pb.MsgBattleFinishData"},
      {"all-default battle result", online::BattleFinish, std::make_shared<pb::MsgBattleFinishData>(),
       "pb.MsgBattleFinishData"},
      {"event without data", online::KickOut, nullptr, ""},
  };
  // Checks the two fixed places of a version-4 UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  uint32_t role = 100;
  for (const auto& c : cases) {
    ++role;
    mgr_->PostOfflineEvent(online::Event{c.type, c.data, nullptr}, role);
    settle();
    auto stored = rows(role);
    ASSERT_EQ(stored.size(), 1u) << c.name;
    EXPECT_TRUE(std::regex_match(stored[0].uid, v4)) << stored[0].uid;
    EXPECT_EQ(stored[0].type, static_cast<uint32_t>(c.type)) << c.name;
    // The all-default battle result encodes to zero bytes and must still be stored as an empty
    // blob. If it became NULL, it could not be told from an event without data.
    EXPECT_EQ(stored[0].data.has_value(), c.data != nullptr) << c.name;
    if (c.data) {
      EXPECT_EQ(*stored[0].data, c.data->SerializeAsString()) << c.name;
    }

    mgr_->Load(role, 55);
    settle();
    auto got = takeDelivered();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].ses, 55u);
    EXPECT_EQ(got[0].evt.Type, c.type);
    // A row holds only the type and the data, so a role pointer cannot come back from the store.
    EXPECT_EQ(got[0].evt.role, nullptr);
    if (c.data) {
      ASSERT_NE(got[0].evt.Data, nullptr) << c.name;
      EXPECT_EQ(got[0].evt.Data->GetTypeName(), c.typeName);
      EXPECT_EQ(got[0].evt.Data->SerializeAsString(), c.data->SerializeAsString()) << c.name;
    } else {
      EXPECT_EQ(got[0].evt.Data, nullptr);
    }
    // Two paths end here. GM orders and battle results carry a grant, and the fake role's save
    // deletes their row; the KickOut row has none and is removed by the delete that follows the
    // delivery.
    EXPECT_TRUE(rows(role).empty()) << c.name << ": the delivered row is deleted";
  }
}

TEST_F(OfflineOps, RowsAreDeliveredInOrderAndAnUndecodableOneIsKept) {
  insert(uid(1), 9, online::GMOrder, gmTask("first").SerializeAsString());
  // Not a valid message: every byte has the varint continuation bit set, so the first field tag
  // never ends and parsing fails.
  insert(uid(2), 9, online::BattleFinish, std::string("\xff\xff\xff", 3));
  insert(uid(3), 9, online::GMOrder, gmTask("third").SerializeAsString());
  // A row of a role that is not loaded, to show below that the load leaves it alone.
  insert(uid(4), 10, online::GMOrder, gmTask("other role").SerializeAsString());
  testsupport::LogCapture log;
  mgr_->Load(9, 1);
  settle();
  auto got = takeDelivered();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(static_cast<const pb::MsgGMTask&>(*got[0].evt.Data).mcmd(), "first");
  EXPECT_EQ(static_cast<const pb::MsgGMTask&>(*got[1].evt.Data).mcmd(), "third");
  auto left = rows(9);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].uid, uid(2));
  EXPECT_EQ(rows(10).size(), 1u);
  EXPECT_NE(log.Text().find("load offline op unmarshal err:"), std::string::npos);
}

// An event the session's queue did not take must stay stored: delivery stops there and keeps the
// rest in order for the next login.
TEST_F(OfflineOps, EventTheSessionRefusedKeepsItsRowAndTheLaterOnes) {
  for (int i = 1; i <= 3; ++i)
    insert(uid(i), 9, online::GMOrder, gmTask("cmd" + std::to_string(i)).SerializeAsString());

  // First login: the session has gone before anything is delivered, so even the first row must
  // stay.
  policy_ = [](size_t) { return Delivery::NoSession; };
  mgr_->Load(9, 1);
  settle();
  EXPECT_EQ(rows(9).size(), 3u) << "no session, nothing deleted";

  // Without this step the next Load would be ignored as too early, and the test would see no
  // delivery at all.
  now_ += LoadCooldownSec;
  // cmd1 is seen with 0 accepted and taken; cmd2 is seen with 1 accepted and refused. Delivery
  // stops there, so cmd3 is not even offered, and the two rows left are cmd2 and cmd3.
  policy_ = [](size_t accepted) { return accepted == 0 ? Delivery::Accepted : Delivery::Refused; };
  mgr_->Load(9, 1);
  settle();
  auto got = takeDelivered();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(static_cast<const pb::MsgGMTask&>(*got[0].evt.Data).mcmd(), "cmd1");
  auto left = rows(9);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].uid, uid(2));
  EXPECT_EQ(left[1].uid, uid(3));

  now_ += LoadCooldownSec;
  policy_ = nullptr;
  mgr_->Load(9, 1);
  settle();
  got = takeDelivered();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(static_cast<const pb::MsgGMTask&>(*got[0].evt.Data).mcmd(), "cmd2");
  EXPECT_EQ(static_cast<const pb::MsgGMTask&>(*got[1].evt.Data).mcmd(), "cmd3");
  EXPECT_TRUE(rows(9).empty());
}

TEST_F(OfflineOps, LoadsOfOneRoleWithinTheCoolDownRunOnce) {
  insert(uid(1), 9, online::GMOrder, gmTask("x").SerializeAsString());
  insert(uid(2), 8, online::GMOrder, gmTask("y").SerializeAsString());
  policy_ = [](size_t) { return Delivery::NoSession; };  // rows stay; every load reaches the deliverer
  // One deliverer call equals one load here: each role has a single row, and it stays stored
  // because no session takes it.
  auto loadsSeen = [&] {
    settle();
    std::lock_guard lk(mu_);
    return calls_;
  };
  mgr_->Load(9, 1);
  mgr_->Load(9, 1);
  EXPECT_EQ(loadsSeen(), 1);
  mgr_->Load(8, 2);
  EXPECT_EQ(loadsSeen(), 2) << "another role has its own cool-down";
  // The clock is now 1004, four seconds after role 9's load at 1000, so this load is still
  // ignored.
  now_ += LoadCooldownSec - 1;
  mgr_->Load(9, 1);
  EXPECT_EQ(loadsSeen(), 2);
  // At 1005 the five seconds are over. The ignored load at 1004 must not have restarted the
  // cool-down, or this one would be dropped as well.
  now_ += 1;
  mgr_->Load(9, 1);
  EXPECT_EQ(loadsSeen(), 3);
}

// The cool-down remembers only the roles loaded lately, however many roles have logged in since
// the start.
TEST_F(OfflineOps, TheCoolDownForgetsRolesLoadedLongAgo) {
  policy_ = [](size_t) { return Delivery::NoSession; };
  // None of these roles has rows; the cool-down remembers a load whether or not it finds anything.
  for (uint32_t role = 1; role <= 50; ++role) mgr_->Load(role, role);
  settle();
  EXPECT_EQ(mgr_->RememberedLoads(), 50u);
  now_ += LoadCooldownSec;
  // One more load is needed for the check: old entries are dropped while requests are handled, not
  // by the clock moving on its own.
  mgr_->Load(51, 51);
  settle();
  EXPECT_EQ(mgr_->RememberedLoads(), 1u) << "the 50 roles' cool-downs have passed";
  mgr_->Load(51, 51);
  mgr_->Load(1, 1);
  settle();
  EXPECT_EQ(mgr_->RememberedLoads(), 2u) << "role 51 is still cooling down; role 1 loads anew";
}

// Loads of many roles at once (a burst of logins) are read a few hundred roles per query; each
// role's rows reach its own session, in order, and leave the store.
TEST_F(OfflineOps, ABurstOfLoadsDeliversEveryRolesRowsToItsOwnSession) {
  constexpr uint32_t kRoles = 600;  // more than one query's worth
  for (uint32_t role = 1; role <= kRoles; ++role) {
    // UIDs role*10 and role*10+1 cannot clash between roles, and they put the KickOut before the
    // GM order.
    insert(uid(int(role * 10)), role, online::KickOut, std::nullopt);
    insert(uid(int(role * 10 + 1)), role, online::GMOrder, gmTask(std::to_string(role)).SerializeAsString());
  }
  // The session number is the role plus 100000, so the role can be worked out again from the
  // session that received the event.
  for (uint32_t role = 1; role <= kRoles; ++role) mgr_->Load(role, 100000 + role);
  settle();
  auto got = takeDelivered();
  ASSERT_EQ(got.size(), 2 * kRoles);
  // Roles are delivered on separate tasks, so their events mix in the list. Only the order within
  // one session is fixed, hence the grouping before comparing.
  std::map<uint32_t, std::vector<online::Event>> bySession;
  for (auto& d : got) bySession[d.ses].push_back(std::move(d.evt));
  ASSERT_EQ(bySession.size(), kRoles);
  for (const auto& [ses, evts] : bySession) {
    const uint32_t role = ses - 100000;
    ASSERT_EQ(evts.size(), 2u) << "role " << role;
    EXPECT_EQ(evts[0].Type, online::KickOut) << "role " << role;
    ASSERT_EQ(evts[1].Type, online::GMOrder) << "role " << role;
    EXPECT_EQ(static_cast<const pb::MsgGMTask&>(*evts[1].Data).mcmd(), std::to_string(role));
  }
  EXPECT_TRUE(rows(1).empty());
  EXPECT_TRUE(rows(kRoles).empty());
}

// A role asked for twice in one batch is delivered once, to the newer session.
TEST_F(OfflineOps, ARoleTwiceInOneBatchGoesToItsNewestSessionOnce) {
  insert(uid(1), 7, online::KickOut, std::nullopt);
  insert(uid(2), 8, online::KickOut, std::nullopt);
  auto tracker = std::make_shared<DeliveryTracker>();
  // Called directly, because the manager's cool-down would swallow a second load of role 7 at the
  // same clock time. Session 3 replaces session 1 for role 7, so sessions 2 and 3 get one event
  // each.
  LoadOfflineOps(d_->conn(), {{7, 1}, {8, 2}, {7, 3}}, tracker);
  tracker->Wait();
  auto got = takeDelivered();
  ASSERT_EQ(got.size(), 2u);
  std::map<uint32_t, uint32_t> sessionOf;  // session -> deliveries
  for (const auto& d : got) ++sessionOf[d.ses];
  // Comparing the whole map also shows that session 1 received nothing.
  EXPECT_EQ(sessionOf, (std::map<uint32_t, uint32_t>{{2, 1}, {3, 1}}));
}

// UIDs read back from the table are bound as parameters of the delete, never pasted into it.
TEST_F(OfflineOps, DeleteTouchesExactlyTheDeliveredRows) {
  // Pasted into SQL text, this UID would close the quote and make the condition true for every
  // row; the row of role 6 is there to reveal that.
  insert("a') OR ('1'='1", 5, online::GMOrder, gmTask("odd").SerializeAsString());
  insert(uid(1), 6, online::GMOrder, gmTask("keep").SerializeAsString());
  std::string many = "INSERT INTO offline_op VALUES ";
  // UIDs 100 to 1199 keep clear of uid(1). The type is GMOrder with NULL data, and such rows are
  // delivered too.
  for (int i = 0; i < 1100; ++i) many += fmt::format("{}('{}', 7, 6, NULL)", i ? "," : "", uid(100 + i));
  d_->Exec(many);

  mgr_->Load(5, 1);
  settle();
  EXPECT_EQ(takeDelivered().size(), 1u);
  EXPECT_TRUE(rows(5).empty());
  EXPECT_EQ(rows(6).size(), 1u);

  mgr_->Load(7, 1);
  settle();
  EXPECT_EQ(takeDelivered().size(), 1100u);
  EXPECT_TRUE(rows(7).empty()) << "deletes of more UIDs than one statement binds";
  EXPECT_EQ(rows(6).size(), 1u);
}

// An event that came with a bus message is stored together with the message's record, in one
// transaction, and only then made durable; a write run again after a lost answer counts as stored.
TEST_F(OfflineOps, AGrantIsDurableOnlyWithItsRowAndItsRecord) {
  // The test keeps its own reference, so the result can be read after the grant has gone.
  auto done = std::make_shared<com::util::Completion>();
  online::Event evt{online::GMOrder, std::make_shared<pb::MsgGMTask>(gmTask("additem")), nullptr};
  evt.grant = std::make_shared<online::Grant>("abcdefabcdef0001", done);
  mgr_->PostOfflineEvent(std::move(evt), 61);
  settle();
  // A grant released without Durable() would have set this to false.
  EXPECT_EQ(done->Peek(), std::optional<bool>(true));
  EXPECT_EQ(rows(61).size(), 1u);
  EXPECT_EQ(WasAppliedHere("abcdefabcdef0001"), std::optional<bool>(true));
  // An ID that was never used, to show that the lookup can tell a missing record from a present
  // one.
  EXPECT_EQ(WasAppliedHere("abcdefabcdef0002"), std::optional<bool>(false));

  // The same task run twice (its first answer lost): the second run meets its own row.
  auto again = std::make_shared<com::util::Completion>();
  // Built by hand so that one task object can run twice; it keeps a private ranBefore_ that a
  // second object would not share.
  auto t = std::make_unique<SaveOfflineOpTask>();
  t->RoleGuid = 62;
  t->Uid = NewUUID();
  t->Type = online::GMOrder;
  t->grant = std::make_shared<online::Grant>("abcdefabcdef0003", again);
  std::latch ran(1);
  db::Write(std::make_unique<FnTask>([&, task = t.get()](db::Conn& c) {
    task->Run(c);
    task->Run(c);
    ran.count_down();
  }));
  // The lambda uses the task and the latch of this frame by reference, so the test must not go on
  // before both runs have ended.
  ran.wait();
  EXPECT_EQ(again->Peek(), std::optional<bool>(true));
  EXPECT_EQ(rows(62).size(), 1u);
}

}  // namespace
}  // namespace game::offline_ops
