#include "game/logic/role/role_db.h"
#include "game/logic/role/role_saver.h"
#include "game/setup/setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "com/database/db/testing.h"
#include "com/database/orm/orm.h"
#include "com/log/log.h"
#include "com/util/owner.h"
#include "game/logic/role/role_manager.h"
#include "game/online/role.h"
#include "testsupport/log_capture.h"
#include "testsupport/mariadb.h"

namespace game::logic::role {
namespace {

namespace db = com::database::db;
namespace orm = com::database::orm;
using namespace std::chrono_literals;

std::shared_ptr<online::Role> makeRole(uint32_t guid, const std::string& acc, uint32_t level, const std::string& name) {
  auto r = std::make_shared<online::Role>();
  r->Guid = guid;
  r->Acc = acc;
  r->Data = std::make_shared<pb::MsgPlayerData>();
  r->Data->set_guid(guid);
  r->Data->set_account(acc);
  r->Data->set_level(level);
  r->Data->set_name(name);
  return r;
}

db::Err migrate(const db::Dsn& dsn) {
  orm::Session s(dsn, false);
  if (auto e = orm::AutoMigrate(s, RoleInDb::Model())) return e;
  return orm::AutoMigrate(s, RoleOwner::Model());
}

// The role table of one test, the SQL queues open on it, and the load results collected.
class RoleDb : public ::testing::Test {
 protected:
  void SetUp() override {
    com::log::SetLevel(6);
    d_ = std::make_unique<testsupport::TestDatabase>(testsupport::SharedDb());
    ASSERT_FALSE(migrate(d_->Dsn()));
    open(d_->server().user, d_->server().password);
    SetOnLoadRoleData([this](std::unique_ptr<pb::MsgPlayerData> data, uint32_t ses, int64_t claim) {
      std::lock_guard lk(mu_);
      results_.push_back({std::move(data), ses});
      claims_.push_back(claim);
    });
    LastIssuedGuid = 1 * GuidBlockSize;
  }
  void TearDown() override {
    db::Mgr().Stop();
    SetOnLoadRoleData(nullptr);
    d_.reset();
  }

  void open(const std::string& user, const std::string& password) {
    db::Mgr().Stop();
    const auto& s = d_->server();
    ASSERT_FALSE(db::Mgr().Init(user, password, s.host, s.port, d_->name()));
  }

  // Loads `acc` for session `ses`; the result, or nullptr when the load produced none.
  std::unique_ptr<pb::MsgPlayerData> load(const std::string& acc, uint32_t ses = 7) {
    size_t before;
    {
      std::lock_guard lk(mu_);
      before = results_.size();
    }
    {
      com::util::TaskScope asManager(RoleManagerTask());  // loads are the role manager's requests
      QueueRoleLoad(acc, ses);
    }
    db::testing::ReadBarrier();
    std::lock_guard lk(mu_);
    if (results_.size() == before) return nullptr;
    EXPECT_EQ(results_.size(), before + 1);
    EXPECT_EQ(results_.back().second, ses) << "the session id travels with the load";
    return std::move(results_.back().first);
  }

  int64_t count(const std::string& where) {
    int64_t n = -1;
    auto e = d_->conn().QueryRow("SELECT count(*) FROM role_in_db WHERE " + where, {}, n);
    EXPECT_FALSE(e) << e->Text();
    return n;
  }

  // Writes `r` as its saver would, under `claim`, and waits for the write.
  void saveUnder(const online::Role& r, int64_t claim) {
    auto row = RowOf(r);
    ASSERT_TRUE(row);
    auto t = std::make_unique<DbSaveRole>(std::move(*row));
    t->claim = claim;
    db::Write(std::move(t));
    db::Mgr().Close();
  }
  uint32_t storedLevel(const std::string& acc) {
    uint32_t level = 0;
    EXPECT_FALSE(d_->conn().QueryRow("SELECT level FROM role_in_db WHERE acc = ?", {acc}, level));
    return level;
  }

  std::unique_ptr<testsupport::TestDatabase> d_;
  std::mutex mu_;
  std::vector<std::pair<std::unique_ptr<pb::MsgPlayerData>, uint32_t>> results_;
  std::vector<int64_t> claims_;  // the claim each result came with
};

// Servers of a fleet share the role table: a role loaded by server 2 after server 1 had it is
// server 2's, and server 1's copy can no longer be written over what server 2 saves.
TEST_F(RoleDb, OnlyTheServerHoldingTheRoleWritesIt) {
  setup::Setup.ID = 1;
  ASSERT_TRUE(load("kim"));
  db::Conn& c = d_->conn();
  auto claimOf = [&] {
    uint32_t server = 0;
    int64_t claim = 0;
    EXPECT_FALSE(
        c.QueryRow("SELECT server_id, claim FROM role_owner r JOIN role_in_db d ON d.guid = r.guid "
                   "WHERE d.acc = ?",
                   {"kim"}, server, claim));
    return std::pair<uint32_t, int64_t>{server, claim};
  };
  EXPECT_EQ(claimOf(), (std::pair<uint32_t, int64_t>{1, 1}));
  auto onOne = load("kim");  // again on server 1: the role is server 1's already, the claim stays
  ASSERT_TRUE(onOne);
  EXPECT_EQ(claimOf(), (std::pair<uint32_t, int64_t>{1, 1}));
  auto r1 = makeRole(onOne->guid(), "kim", 5, "Kim");
  saveUnder(*r1, 1);
  EXPECT_EQ(storedLevel("kim"), 5u) << "the holder writes";

  setup::Setup.ID = 2;
  auto onTwo = load("kim");
  ASSERT_TRUE(onTwo);
  EXPECT_EQ(onTwo->level(), 5u) << "server 2 starts from what server 1 saved";
  EXPECT_EQ(claimOf(), (std::pair<uint32_t, int64_t>{2, 2}));
  saveUnder(*makeRole(onTwo->guid(), "kim", 8, "Kim"), 2);
  EXPECT_EQ(storedLevel("kim"), 8u);

  setup::Setup.ID = 1;
  testsupport::LogCapture log;
  r1->Data->set_level(6);
  saveUnder(*r1, 1);  // server 1's stale copy
  EXPECT_EQ(storedLevel("kim"), 8u) << "a stale copy never overwrites the newer row";
  EXPECT_NE(log.Text().find("dropped: another server holds the role now"), std::string::npos) << log.Text();

  db::Conn& conn = c;
  EXPECT_EQ(StillOwner(conn, onTwo->guid(), 1, 1), std::optional<bool>(false));
  EXPECT_EQ(StillOwner(conn, onTwo->guid(), 2, 2), std::optional<bool>(true));

  setup::Setup.ID = 1;
  ASSERT_TRUE(load("kim"));
  EXPECT_EQ(claimOf(), (std::pair<uint32_t, int64_t>{1, 3})) << "back from server 2: a new claim";
}

// A login retried while the first load of its account is still running (a slow database) makes a
// second load. Whichever answers first is the copy the player gets: the saves of either copy must
// be written, or the player's progress is refused save after save.
TEST_F(RoleDb, EitherOfTwoLoadsOfOneRoleOnOneServerIsTheHolder) {
  setup::Setup.ID = 1;
  auto first = load("lea", 1);
  auto second = load("lea", 2);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  int64_t firstClaim = 0, secondClaim = 0;
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(claims_.size(), 2u);
    firstClaim = claims_[0];
    secondClaim = claims_[1];
  }
  for (int64_t claim : {firstClaim, secondClaim}) {
    const uint32_t level = 10 + static_cast<uint32_t>(claim);
    saveUnder(*makeRole(first->guid(), "lea", level, "Lea"), claim);
    EXPECT_EQ(storedLevel("lea"), level) << "the save under claim " << claim << " was refused";
  }
}

// A burst of logins larger than the read queue is loaded in full, each account once.
TEST_F(RoleDb, LoadsOfABurstLargerThanTheReadQueueAreAllMade) {
  constexpr uint32_t kLoads = 1500;  // the read queue has 1,000 slots
  {
    com::util::TaskScope asManager(RoleManagerTask());
    for (uint32_t i = 0; i < kLoads; ++i) ASSERT_TRUE(QueueRoleLoad("burst" + std::to_string(i), i)) << i;
  }
  db::testing::ReadBarrier();
  std::lock_guard lk(mu_);
  ASSERT_EQ(results_.size(), kLoads);
  std::set<uint32_t> guids;
  for (uint32_t i = 0; i < kLoads; ++i) {
    ASSERT_TRUE(results_[i].first);
    EXPECT_EQ(results_[i].first->account(), "burst" + std::to_string(i)) << "loads run in the order asked";
    EXPECT_EQ(results_[i].second, i);
    guids.insert(results_[i].first->guid());
  }
  EXPECT_EQ(guids.size(), kLoads);
  EXPECT_EQ(count("acc LIKE 'burst%'"), kLoads);
}

// Cached roles are checked against role_owner in batches: a burst larger than the read queue is
// answered in full, and every check gets the answer for its own role and claim.
TEST_F(RoleDb, OwnerChecksOfABurstAreAllAnsweredEachForItsOwnClaim) {
  setup::Setup.ID = 1;
  db::Conn& c = d_->conn();
  // Role 100 is server 1's under claim 3, role 200 server 2's under claim 1; role 300 was never claimed.
  ASSERT_FALSE(c.Exec("INSERT INTO role_owner (guid, server_id, claim) VALUES (100, 1, 3), (200, 2, 1)"));
  struct Case {
    uint32_t guid;
    int64_t claim;
    bool fresh;
  };
  const std::vector<Case> cases = {
      {100, 3, true}, {100, 2, false}, {200, 1, false}, {300, 0, true}, {300, 1, false},
  };
  std::mutex mu;
  std::map<uint32_t, bool> answers;  // session -> fresh
  SetOnOwnerChecked([&](const std::string& acc, uint32_t ses, bool fresh) {
    std::lock_guard lk(mu);
    EXPECT_EQ(acc, "acc" + std::to_string(ses));
    EXPECT_TRUE(answers.emplace(ses, fresh).second) << "session " << ses << " answered twice";
  });
  constexpr uint32_t kChecks = 2500;  // well past the read queue's 1000 slots
  {
    com::util::TaskScope asManager(RoleManagerTask());
    for (uint32_t ses = 0; ses < kChecks; ++ses) {
      const Case& k = cases[ses % cases.size()];
      ASSERT_TRUE(QueueOwnerCheck("acc" + std::to_string(ses), k.guid, k.claim, ses)) << ses;
    }
  }
  db::testing::ReadBarrier();
  SetOnOwnerChecked(nullptr);
  ASSERT_EQ(answers.size(), kChecks);
  for (const auto& [ses, fresh] : answers) {
    const Case& k = cases[ses % cases.size()];
    EXPECT_EQ(fresh, k.fresh) << "guid " << k.guid << " claim " << k.claim;
  }
}

// Loads queued while the read runner is busy are made together. Each account is still its own
// role: one row per new account however many sessions asked, "bob" apart from "Bob", a role held by
// another server claimed anew, and an account whose insert fails costs only its own result.
TEST_F(RoleDb, LoadsMadeTogetherEachGetTheirOwnRole) {
  setup::Setup.ID = 1;
  db::Conn& c = d_->conn();
  ASSERT_FALSE(
      c.Exec("INSERT INTO role_in_db (guid, acc, name, level) VALUES (900, 'Bob', 'B', 4), (901, 'old', 'O', 9)"));
  ASSERT_FALSE(c.Exec("INSERT INTO role_owner (guid, server_id, claim) VALUES (901, 2, 4)"));
  const std::string tooLong(300, 'x');  // longer than the column: its insert fails

  std::latch release(1);
  db::Read(db::testing::Task([&](db::Conn&) { release.wait(); }));  // holds the runner
  const std::vector<std::pair<std::string, uint32_t>> loads = {
      {"new1", 1}, {tooLong, 2}, {"new2", 3}, {"dup", 4}, {"Bob", 5}, {"dup", 6}, {"bob", 7}, {"old", 8},
  };
  {
    com::util::TaskScope asManager(RoleManagerTask());
    for (const auto& [acc, ses] : loads) ASSERT_TRUE(QueueRoleLoad(acc, ses));
  }
  testsupport::LogCapture log;
  release.count_down();
  db::testing::ReadBarrier();

  std::map<uint32_t, const pb::MsgPlayerData*> bySession;
  std::lock_guard lk(mu_);
  for (const auto& [data, ses] : results_) {
    ASSERT_TRUE(data);
    EXPECT_TRUE(bySession.emplace(ses, data.get()).second) << "session " << ses << " answered twice";
  }
  EXPECT_EQ(bySession.size(), loads.size() - 1) << "every session but the failed insert's";
  EXPECT_FALSE(bySession.contains(2));
  EXPECT_NE(log.Text().find("create role " + tooLong + " err:Error 1406"), std::string::npos) << log.Text();
  for (const auto& [acc, ses] : loads) {
    if (ses == 2) continue;
    EXPECT_EQ(bySession[ses]->account(), acc) << "session " << ses;
  }
  EXPECT_EQ(bySession[4]->guid(), bySession[6]->guid()) << "one role for both sessions of one account";
  EXPECT_EQ(bySession[5]->guid(), 900u);
  EXPECT_EQ(bySession[5]->level(), 4u);
  EXPECT_NE(bySession[7]->guid(), 900u) << "'bob' got the role of 'Bob'";
  EXPECT_EQ(bySession[8]->guid(), 901u);
  EXPECT_EQ(bySession[8]->level(), 9u);
  std::set<uint32_t> guids;
  for (uint32_t ses : {1, 3, 4, 5, 7, 8}) guids.insert(bySession[ses]->guid());
  EXPECT_EQ(guids.size(), 6u);
  EXPECT_EQ(count("guid > 0"), 6) << "Bob and old, and a row each for new1, new2, dup and bob";
  EXPECT_EQ(count("acc = 'dup'"), 1);
  EXPECT_EQ(count("LENGTH(acc) > 255"), 0);

  // Every role is this server's now: new ones under claim 1, the one server 2 held under 5.
  for (uint32_t ses : {1, 3, 4, 5, 7, 8}) {
    uint32_t server = 0;
    int64_t claim = 0;
    ASSERT_FALSE(
        c.QueryRow("SELECT server_id, claim FROM role_owner WHERE guid = ?", {bySession[ses]->guid()}, server, claim));
    EXPECT_EQ(server, 1u) << "session " << ses;
    EXPECT_EQ(claim, ses == 8 ? 5 : 1) << "session " << ses;
  }
}

// Roles are claimed together; when that fails for one role (here a trigger refuses it), the others
// are claimed one by one and only the refused role's login goes unanswered.
TEST_F(RoleDb, AClaimRefusedForOneRoleFailsOnlyThatLogin) {
  setup::Setup.ID = 1;
  db::Conn& c = d_->conn();
  ASSERT_FALSE(
      c.Exec("INSERT INTO role_in_db (guid, acc, name, level) VALUES (1001, 'a1', 'x', 1), (1002, 'a2', 'x', 1), "
             "(1003, 'a3', 'x', 1), (1004, 'a4', 'x', 1)"));
  ASSERT_FALSE(
      c.Exec("CREATE TRIGGER refuse_1003 BEFORE INSERT ON role_owner FOR EACH ROW "
             "IF NEW.guid = 1003 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF"));

  std::latch release(1);
  db::Read(db::testing::Task([&](db::Conn&) { release.wait(); }));  // holds the runner
  {
    com::util::TaskScope asManager(RoleManagerTask());
    for (uint32_t i = 1; i <= 4; ++i) ASSERT_TRUE(QueueRoleLoad("a" + std::to_string(i), i));
  }
  testsupport::LogCapture log;
  release.count_down();
  db::testing::ReadBarrier();

  std::set<uint32_t> answered;
  {
    std::lock_guard lk(mu_);
    for (const auto& [data, ses] : results_) answered.insert(ses);
  }
  EXPECT_EQ(answered, (std::set<uint32_t>{1, 2, 4}));
  EXPECT_NE(log.Text().find("claim role 1003 err:"), std::string::npos) << log.Text();
  int64_t claimed = -1;
  ASSERT_FALSE(c.QueryRow("SELECT count(*) FROM role_owner WHERE server_id = 1 AND claim = 1", {}, claimed));
  EXPECT_EQ(claimed, 3);
}

TEST_F(RoleDb, AccountWithoutRowGetsExactlyOneNewRowWithConsecutiveGuids) {
  auto a = load("alice", 42);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->guid(), 16777216u) << "server 1's first role";
  EXPECT_EQ(a->name(), "16777216");
  EXPECT_EQ(a->level(), 1u);
  EXPECT_EQ(a->account(), "alice");
  EXPECT_EQ(a->exp(), 0);
  EXPECT_TRUE(a->heros().empty());
  EXPECT_FALSE(a->has_fb());
  EXPECT_EQ(count("acc = 'alice' AND guid = 16777216 AND name = '16777216' AND level = 1 AND data IS NULL"), 1);

  auto again = load("alice");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->guid(), 16777216u);
  EXPECT_EQ(count("acc = 'alice'"), 1) << "a later login finds the row";

  auto b = load("bob");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->guid(), 16777217u);
  EXPECT_EQ(LastIssuedGuid.load(), 16777217u);
}

// Accounts are names compared byte for byte: the table's text comparison ignores case and trailing
// spaces, and a load for one account must never come back with another account's role.
TEST_F(RoleDb, AccountsThatDifferInCaseOrTrailingSpacesAreDifferentRoles) {
  auto bob = load("Bob");
  ASSERT_TRUE(bob);
  for (const std::string acc : {"bob", "BOB", "Bob ", "Bob  "}) {
    auto other = load(acc);
    ASSERT_TRUE(other) << "'" << acc << "'";
    EXPECT_EQ(other->account(), acc);
    EXPECT_NE(other->guid(), bob->guid()) << "'" << acc << "' got the role of 'Bob'";
  }
  auto again = load("Bob");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->guid(), bob->guid());
  EXPECT_EQ(again->account(), "Bob");
  EXPECT_EQ(count("guid > 0"), 5);
}

TEST_F(RoleDb, ColumnValuesOverrideTheBlob) {
  pb::MsgPlayerData blob;
  blob.set_guid(1);
  blob.set_account("blob-acc");
  blob.set_level(5);
  blob.set_name("blob-name");
  blob.set_exp(42);
  blob.set_token(9);
  (*blob.mutable_items())[3] = 4;
  (*blob.mutable_heros())[11].set_guid(11);
  std::string bytes = blob.SerializeAsString();
  ASSERT_FALSE(d_->conn().Exec("INSERT INTO role_in_db VALUES (?, ?, ?, ?, ?)",
                               {uint32_t{500}, "carol", "Carol", uint32_t{7}, db::Arg::Bytes(bytes)}));
  ASSERT_FALSE(d_->conn().Exec("INSERT INTO role_in_db VALUES (?, ?, ?, ?, ?)",
                               {uint32_t{501}, "dan", "Dan", uint32_t{2}, db::Arg::Bytes(std::string())}));

  auto c = load("carol");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->guid(), 500u);
  EXPECT_EQ(c->account(), "carol");
  EXPECT_EQ(c->name(), "Carol");
  EXPECT_EQ(c->level(), 7u);
  EXPECT_EQ(c->exp(), 42);
  EXPECT_EQ(c->token(), 9u);
  EXPECT_EQ(c->items().at(3), 4u);
  EXPECT_EQ(c->heros().at(11).guid(), 11u);

  auto dan = load("dan");
  ASSERT_TRUE(dan) << "an empty data column is no data";
  EXPECT_EQ(dan->guid(), 501u);
  EXPECT_EQ(dan->level(), 2u);
  EXPECT_EQ(dan->name(), "Dan");
  EXPECT_EQ(count("acc IN ('carol', 'dan')"), 2) << "existing rows create nothing";
}

TEST_F(RoleDb, UndecodableBlobGivesNoResult) {
  ASSERT_FALSE(
      d_->conn().Exec("INSERT INTO role_in_db VALUES (?, ?, ?, ?, ?)",
                      {uint32_t{600}, "eve", "Eve", uint32_t{1}, db::Arg::Bytes(std::string("\xff\xff\xff\xff"))}));
  testsupport::LogCapture log;
  EXPECT_FALSE(load("eve"));
  EXPECT_NE(log.Text().find("unmarshal fail :600"), std::string::npos) << log.Text();
  EXPECT_EQ(count("acc = 'eve'"), 1) << "the row stays as it is";
}

// The decode of a row on its own, as the load does it once the row is read.
TEST(RoleRow, DecodesTheBlobAndTheColumnsWin) {
  pb::MsgPlayerData stored;
  stored.set_guid(1);
  stored.set_account("old");
  stored.set_name("Old");
  stored.set_level(3);
  stored.set_exp(-5);
  (*stored.mutable_items())[4] = 88;
  const std::string blob = stored.SerializeAsString();

  auto full = DecodeRoleRow(RoleInDb{.Guid = 700, .Acc = "fay", .Name = "Fay", .Level = 9, .Data = blob});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->guid(), 700u);
  EXPECT_EQ(full->account(), "fay");
  EXPECT_EQ(full->name(), "Fay");
  EXPECT_EQ(full->level(), 9u);
  EXPECT_EQ(full->exp(), -5);
  EXPECT_EQ(full->items().at(4), 88u);

  // NULL and empty data: a role with nothing stored yet.
  for (const std::optional<std::string>& data : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto fresh = DecodeRoleRow(RoleInDb{.Guid = 701, .Acc = "gus", .Name = "701", .Level = 1, .Data = data});
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->guid(), 701u);
    EXPECT_EQ(fresh->account(), "gus");
    EXPECT_TRUE(fresh->items().empty());
  }

  testsupport::LogCapture log;
  EXPECT_FALSE(DecodeRoleRow(
      RoleInDb{.Guid = 702, .Acc = "hal", .Name = "", .Level = 0, .Data = std::string("\xff\xff\xff\xff")}));
  EXPECT_NE(log.Text().find("unmarshal fail :702"), std::string::npos) << log.Text();
}

// A failed first read must not be taken for a missing account: the account may have a role, and a
// second one would replace it.
TEST_F(RoleDb, FailedFirstReadCreatesNoRole) {
  std::string user = "lim" + std::to_string(::getpid());
  d_->Exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'lim-pw'");
  // May insert, may not read: the old behaviour would add a row here.
  d_->Exec("GRANT INSERT ON `" + d_->name() + "`.`role_in_db` TO '" + user + "'@'127.0.0.1'");
  struct DropUser {
    testsupport::TestDatabase& d;
    std::string user;
    ~DropUser() { d.Exec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'"); }
  } dropUser{*d_, user};
  open(user, "lim-pw");

  testsupport::LogCapture log;
  EXPECT_FALSE(load("frank"));
  EXPECT_EQ(count("1"), 0);
  EXPECT_EQ(LastIssuedGuid.load(), GuidBlockSize) << "no guid was taken";
  EXPECT_NE(log.Text().find("load role frank err:Error 1142"), std::string::npos) << log.Text();
}

TEST_F(RoleDb, FailedInsertSkipsItsGuid) {
  ASSERT_FALSE(d_->conn().Exec("INSERT INTO role_in_db (guid, acc, name, level) VALUES (?, ?, ?, ?)",
                               {uint32_t{16777216}, "squatter", "x", uint32_t{1}}));
  EXPECT_FALSE(load("gina")) << "its guid is taken";
  EXPECT_EQ(count("acc = 'gina'"), 0);
  auto h = load("hank");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->guid(), 16777217u) << "the next guid, not the failed one again";
}

TEST_F(RoleDb, SaveWritesTheRoleAsItWasWhenSaved) {
  auto loaded = load("ivy");
  ASSERT_TRUE(loaded);
  auto r = makeRole(loaded->guid(), "ivy", 3, "Ivy");
  r->Data->set_exp(10);
  QueueSave(*r, SaveCause::Offline);
  r->Data->set_level(9);  // after the save: not part of it
  ASSERT_TRUE(Saver().Flush(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  db::Mgr().Close();

  uint32_t level = 0;
  std::string name;
  std::optional<std::string> data;
  ASSERT_FALSE(
      d_->conn().QueryRow("SELECT level, name, data FROM role_in_db WHERE acc = ?", {"ivy"}, level, name, data));
  EXPECT_EQ(level, 3u);
  EXPECT_EQ(name, "Ivy");
  pb::MsgPlayerData stored;
  ASSERT_TRUE(data && stored.ParseFromString(*data));
  EXPECT_EQ(stored.exp(), 10);
  EXPECT_EQ(stored.level(), 3u);

  auto back = load("ivy");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->exp(), 10);
  EXPECT_EQ(back->level(), 3u);
}

TEST_F(RoleDb, SaveOfAnUnknownGuidChangesNothingAndIsNoError) {
  ASSERT_TRUE(load("jack"));
  testsupport::LogCapture log;
  QueueSave(*makeRole(999, "nobody", 4, "Nobody"), SaveCause::Offline);
  ASSERT_TRUE(Saver().Flush(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  db::Mgr().Close();
  EXPECT_EQ(count("1"), 1);
  EXPECT_EQ(count("guid = 999"), 0);
  EXPECT_EQ(log.Text().find("save role 999 err"), std::string::npos) << log.Text();
}

// Saves posted while the database restarts all reach their rows, in order.
TEST(RoleDbRestart, EverySaveIsPresentAfterADatabaseRestart) {
  testsupport::PrivateDb server;
  testsupport::TestDatabase d(server.server());
  ASSERT_FALSE(migrate(d.Dsn()));
  constexpr uint32_t kRoles = 40;
  constexpr int kSaves = 400;
  for (uint32_t g = 1; g <= kRoles; ++g) {
    ASSERT_FALSE(d.conn().Exec("INSERT INTO role_in_db (guid, acc, name, level) VALUES (?, ?, ?, ?)",
                               {g, "acc" + std::to_string(g), std::to_string(g), uint32_t{1}}));
  }
  const auto& s = d.server();
  ASSERT_FALSE(db::Mgr().Init(s.user, s.password, s.host, s.port, d.name()));

  testsupport::LogCapture log;
  std::vector<uint32_t> last(kRoles + 1, 1);
  server.RestartDuring(kSaves, [&](int i) {
    uint32_t g = 1 + static_cast<uint32_t>(i) % kRoles;
    uint32_t level = 2 + static_cast<uint32_t>(i);
    QueueSave(*makeRole(g, "acc" + std::to_string(g), level, "n" + std::to_string(level)), SaveCause::Offline);
    last[g] = level;
  });
  ASSERT_TRUE(Saver().Flush(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  db::Mgr().Close();
  EXPECT_NE(log.Text().find("db connection lost: write task runs again"), std::string::npos)
      << "no save met the restart; the test proved nothing";

  db::Rows rows;
  ASSERT_FALSE(d.conn().Query("SELECT guid, level, name, data FROM role_in_db ORDER BY guid", {}, rows));
  ASSERT_EQ(rows.size(), kRoles);
  for (const auto& row : rows) {
    uint32_t guid = 0, level = 0;
    std::string name;
    std::optional<std::string> data;
    ASSERT_FALSE(row.Scan(guid, level, name, data));
    EXPECT_EQ(level, last[guid]) << "role " << guid;
    EXPECT_EQ(name, "n" + std::to_string(last[guid]));
    pb::MsgPlayerData stored;
    ASSERT_TRUE(data && stored.ParseFromString(*data));
    EXPECT_EQ(stored.level(), last[guid]);
  }
  db::Mgr().Stop();
}

}  // namespace
}  // namespace game::logic::role
