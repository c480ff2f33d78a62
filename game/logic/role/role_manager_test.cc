#include "game/logic/role/role_manager.h"

#include <gtest/gtest.h>

#include <tuple>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "com/database/db/db.h"
#include "com/database/orm/model.h"
#include "com/database/orm/orm.h"
#include "com/log/log.h"
#include "game/logic/role/role_db.h"
#include "game/online/role.h"
#include "pb/msg_id_ser2ser.pb.h"
#include "testsupport/gateway.h"
#include "testsupport/log_capture.h"
#include "testsupport/mariadb.h"

namespace game::logic::role {
namespace {

// The manager's world as the tests see it: live sessions, a wall clock, and everything the manager
// did (loads asked, events posted, notices to the account server).
struct World {
  std::mutex mu;
  std::set<uint32_t> sessions;
  int64_t now = 1000;
  std::vector<std::pair<std::string, uint32_t>> loads;
  std::vector<std::string> saved;                                  // accounts saved by the manager itself
  std::vector<std::tuple<std::string, int64_t, uint32_t>> checks;  // account, claim, session
  struct Posted {
    uint32_t ses;
    online::GameEvent type;
    std::shared_ptr<const google::protobuf::Message> data;
    std::shared_ptr<online::Role> role;
  };
  std::vector<Posted> posted;
  std::vector<pb::MsgROnOffLine> cleared;

  RoleMgr::Ports ports() {
    RoleMgr::Ports p;
    p.loadRole = [this](const std::string& acc, uint32_t ses) {
      std::lock_guard lk(mu);
      loads.emplace_back(acc, ses);
      return true;
    };
    p.postToSession = [this](uint32_t ses, online::Event e) {
      std::lock_guard lk(mu);
      if (!sessions.count(ses)) return false;
      posted.push_back({ses, e.Type, e.Data, e.role});
      return true;
    };
    p.sessionExists = [this](uint32_t ses) {
      std::lock_guard lk(mu);
      return sessions.count(ses) > 0;
    };
    p.sendToAccount = [this](uint32_t id, const google::protobuf::Message& m) {
      EXPECT_EQ(id, static_cast<uint32_t>(pb::Gm2AccClearRole));
      std::lock_guard lk(mu);
      cleared.push_back(dynamic_cast<const pb::MsgROnOffLine&>(m));
    };
    p.now = [this] {
      std::lock_guard lk(mu);
      return now;
    };
    p.saveRole = [this](online::Role& r) {
      std::lock_guard lk(mu);
      saved.push_back(r.Acc);
    };
    p.checkOwner = [this](const std::string& acc, uint32_t, int64_t claim, uint32_t ses) {
      std::lock_guard lk(mu);
      checks.emplace_back(acc, claim, ses);
      return true;
    };
    p.newRole = [](std::shared_ptr<pb::MsgPlayerData> d) {
      auto r = std::make_shared<online::Role>();
      r->Guid = d->guid();
      r->Acc = d->account();
      r->Data = std::move(d);
      return r;
    };
    return p;
  }
};

std::shared_ptr<pb::MsgPlayerData> row(const std::string& acc, uint32_t guid) {
  auto d = std::make_shared<pb::MsgPlayerData>();
  d->set_account(acc);
  d->set_guid(guid);
  return d;
}

const auto login = testsupport::LoginMsg;
const auto reconn = testsupport::ReConnMsg;

class Mgr : public ::testing::Test {
 protected:
  void SetUp() override {
    com::log::SetLevel(6);
    w.sessions = {1, 2, 3};
    mgr = std::make_unique<RoleMgr>(w.ports(), false);
  }
  void TearDown() override { mgr.reset(); }

  void advance(int64_t s) {
    std::lock_guard lk(w.mu);
    w.now += s;
  }
  void dropSession(uint32_t s) {
    std::lock_guard lk(w.mu);
    w.sessions.erase(s);
  }
  RoleCacheEntry entry(const std::string& acc) {
    auto e = mgr->Entry(acc);
    EXPECT_TRUE(e) << acc;
    return e ? *e : RoleCacheEntry{};
  }
  // Logs `acc` in on `ses` and lets the load answer: the entry is online on `ses`.
  std::shared_ptr<online::Role> online(const std::string& acc, uint32_t ses, uint32_t guid) {
    mgr->RequestLogin(login(acc), ses);
    mgr->Sync();
    mgr->OnLoadRoleData(row(acc, guid), ses);
    mgr->Sync();
    return entry(acc).Role;
  }

  World w;
  std::unique_ptr<RoleMgr> mgr;
};

TEST_F(Mgr, FirstLoginLoadsOnceThenCoolDownThenRetry) {
  testsupport::LogCapture log;
  mgr->RequestLogin(login("alice"), 1);
  mgr->RequestLogin(login("alice"), 2);  // same second: cool-down
  mgr->Sync();
  advance(4);
  mgr->RequestLogin(login("alice"), 2);  // 4 s: still cooling down
  mgr->Sync();
  EXPECT_EQ(w.loads.size(), 1u);
  EXPECT_EQ(entry("alice").State, RoleLoading);
  EXPECT_NE(log.Text().find("alice login cd..."), std::string::npos);

  advance(1);  // 5 s after the first load
  mgr->RequestLogin(login("alice"), 2);
  mgr->Sync();
  ASSERT_EQ(w.loads.size(), 2u);
  EXPECT_EQ(w.loads[1], (std::pair<std::string, uint32_t>{"alice", 2}));
  EXPECT_EQ(entry("alice").StateTime, 1005) << "the retry restarts the window";

  // The first load answers first: its session gets the role; the second answer is dropped.
  mgr->OnLoadRoleData(row("alice", 7), 1);
  mgr->Sync();
  mgr->OnLoadRoleData(row("alice", 7), 2);
  auto e = entry("alice");
  EXPECT_EQ(e.State, RoleOnline);
  EXPECT_EQ(e.SessionId, 1u);
  ASSERT_EQ(w.posted.size(), 1u);
  EXPECT_EQ(w.posted[0].ses, 1u);
  EXPECT_EQ(w.posted[0].type, online::LoadRoleData);
  ASSERT_TRUE(w.posted[0].role);
  EXPECT_EQ(w.posted[0].role->Guid, 7u);
}

TEST_F(Mgr, LoadResultsThatFindNoLoadingEntryAreDropped) {
  mgr->OnLoadRoleData(row("nobody", 1), 1);  // no entry
  mgr->RequestLogin(login("Alice"), 1);
  mgr->Sync();
  mgr->OnLoadRoleData(row("alice", 2), 1);  // stored account differs in case
  EXPECT_EQ(entry("Alice").State, RoleLoading);
  EXPECT_FALSE(mgr->Entry("nobody"));
  EXPECT_TRUE(w.posted.empty());
}

TEST_F(Mgr, LoadResultForAGoneSessionKeepsTheRoleLoading) {
  testsupport::LogCapture log;
  mgr->RequestLogin(login("bob"), 3);
  mgr->Sync();
  dropSession(3);
  mgr->OnLoadRoleData(row("bob", 9), 3);
  auto e = entry("bob");
  EXPECT_EQ(e.State, RoleLoading);
  EXPECT_EQ(e.StateTime, 1000) << "time not restarted";
  ASSERT_TRUE(e.Role);
  EXPECT_EQ(e.Role->Guid, 9u);
  EXPECT_NE(log.Text().find("bob login ses is nil"), std::string::npos);
}

TEST_F(Mgr, LoginWhileOnlineAsksTheHolderToHandOver) {
  auto r = online("carol", 1, 5);
  ASSERT_TRUE(r);
  mgr->RequestLogin(login("carol"), 2);
  mgr->Sync();
  ASSERT_EQ(w.posted.size(), 2u);
  EXPECT_EQ(w.posted[1].ses, 1u);
  EXPECT_EQ(w.posted[1].type, online::RoleReLogin);
  EXPECT_FALSE(w.posted[1].role);
  auto relogin = std::dynamic_pointer_cast<const pb::MsgReLogin>(w.posted[1].data);
  ASSERT_TRUE(relogin);
  EXPECT_EQ(relogin->acc(), "carol");
  EXPECT_EQ(relogin->sesid(), 2u);
  EXPECT_EQ(entry("carol").SessionId, 1u) << "unchanged until the hand-over";

  mgr->RoleReLogin("carol", 2, 1);
  auto e = entry("carol");
  EXPECT_EQ(e.State, RoleOnline);
  EXPECT_EQ(e.SessionId, 2u);
  ASSERT_EQ(w.posted.size(), 3u);
  EXPECT_EQ(w.posted[2].ses, 2u);
  EXPECT_EQ(w.posted[2].type, online::LoadRoleData);
  EXPECT_EQ(w.posted[2].role, r) << "the cached role, no database read";
  EXPECT_EQ(w.loads.size(), 1u);
}

TEST_F(Mgr, LoginWhileHolderIsGoneTakesTheRoleAtOnce) {
  auto r = online("dave", 1, 5);
  dropSession(1);
  mgr->RequestLogin(login("dave"), 2);
  auto e = entry("dave");
  EXPECT_EQ(e.SessionId, 2u);
  ASSERT_EQ(w.posted.size(), 2u);
  EXPECT_EQ(w.posted[1].type, online::LoadRoleData);
  EXPECT_EQ(w.posted[1].role, r);
}

// The old session's offline report arrives after the role went to the new session: it must not
// take the new session's role offline.
TEST_F(Mgr, LateOfflineFromAnOldSessionIsIgnored) {
  online("erin", 1, 5);
  dropSession(1);
  mgr->RequestLogin(login("erin"), 2);
  mgr->RoleOffline("erin", 1);
  auto e = entry("erin");
  EXPECT_EQ(e.State, RoleOnline);
  EXPECT_EQ(e.SessionId, 2u);

  // A further login hands the role over instead of binding it to a second session.
  mgr->RequestLogin(login("erin"), 3);
  mgr->Sync();
  EXPECT_EQ(w.posted.back().type, online::RoleReLogin);
  EXPECT_EQ(w.posted.back().ses, 2u);

  // The holder's own report counts.
  mgr->RoleOffline("erin", 2);
  e = entry("erin");
  EXPECT_EQ(e.State, RoleOffline);
  EXPECT_EQ(e.SessionId, 0u);
}

// A re-login hand-over whose new session went away before it got the role: the old session gave
// the role up without a save, so nobody would ever save it. The manager saves it and takes it
// offline, so the next login finds it.
TEST_F(Mgr, HandOverToAGoneSessionSavesTheRoleAndTakesItOffline) {
  testsupport::LogCapture log;
  online("gil", 1, 7);
  mgr->RequestLogin(login("gil"), 2);  // the holder (1) is asked to give the role up
  mgr->Sync();
  dropSession(2);
  mgr->RoleReLogin("gil", 2, 1);
  auto e = entry("gil");
  EXPECT_EQ(e.State, RoleOffline);
  EXPECT_EQ(e.SessionId, 0u);
  {
    std::lock_guard lk(w.mu);
    EXPECT_EQ(w.saved, std::vector<std::string>{"gil"});
  }
  mgr->RequestLogin(login("gil"), 3);
  mgr->Sync();
  e = entry("gil");
  EXPECT_EQ(e.State, RoleOnline) << "the next login takes the cached role";
  EXPECT_EQ(e.SessionId, 3u);
}

// Two logins ask the holder (1) to give the role up before it has handled either. The first
// hand-over moves the role to 2; the second comes from 1, which no longer holds it, and must not
// bind the role to 3 as well: it is taken as a login of 3, which asks the holder now (2).
TEST_F(Mgr, AHandOverFromASessionThatNoLongerHoldsTheRoleIsTakenAsALogin) {
  auto r = online("kim", 1, 8);
  mgr->RequestLogin(login("kim"), 2);
  mgr->RequestLogin(login("kim"), 3);
  mgr->Sync();
  ASSERT_EQ(w.posted.size(), 3u);
  mgr->RoleReLogin("kim", 2, 1);
  mgr->RoleReLogin("kim", 3, 1);
  mgr->Sync();
  auto e = entry("kim");
  EXPECT_EQ(e.State, RoleOnline);
  EXPECT_EQ(e.SessionId, 2u);
  ASSERT_EQ(w.posted.size(), 5u);
  EXPECT_EQ(w.posted[3].ses, 2u);
  EXPECT_EQ(w.posted[3].type, online::LoadRoleData);
  EXPECT_EQ(w.posted[4].ses, 2u) << "the new holder is asked, not 3 given the role";
  EXPECT_EQ(w.posted[4].type, online::RoleReLogin);
  auto relogin = std::dynamic_pointer_cast<const pb::MsgReLogin>(w.posted[4].data);
  ASSERT_TRUE(relogin);
  EXPECT_EQ(relogin->sesid(), 3u);

  mgr->RoleReLogin("kim", 3, 2);  // 2 gives it up in turn
  e = entry("kim");
  EXPECT_EQ(e.SessionId, 3u);
  ASSERT_EQ(w.posted.size(), 6u);
  EXPECT_EQ(w.posted[5].ses, 3u);
  EXPECT_EQ(w.posted[5].type, online::LoadRoleData);
  EXPECT_EQ(w.posted[5].role, r);
}

// A hand-over request that arrives after the role went offline is a login like any other: a role
// loaded under a claim is checked first, not handed over stale.
TEST_F(Mgr, AHandOverAfterTheRoleWentOfflineChecksItsOwnershipFirst) {
  mgr->RequestLogin(login("lou"), 1);
  mgr->Sync();
  mgr->OnLoadRoleData(row("lou", 12), 1, 7);
  mgr->Sync();
  mgr->RequestLogin(login("lou"), 2);
  mgr->Sync();
  mgr->RoleOffline("lou", 1);  // 1 closed before it handled the hand-over
  mgr->RoleReLogin("lou", 2, 1);
  auto e = entry("lou");
  EXPECT_EQ(e.State, RoleLoading);
  EXPECT_TRUE(e.Checking);
  std::lock_guard lk(w.mu);
  ASSERT_EQ(w.checks.size(), 1u);
  EXPECT_EQ(w.checks[0], (std::tuple<std::string, int64_t, uint32_t>{"lou", 7, 2}));
  EXPECT_EQ(w.posted.back().type, online::RoleReLogin) << "no role handed to 2 before the check";
}

// A load that never answers does not keep its entry forever.
TEST_F(Mgr, AnEntryStuckLoadingIsDroppedAndTheNextLoginLoadsAgain) {
  mgr->RequestLogin(login("hope"), 1);
  mgr->Sync();
  advance(RoleMgr::LoadingExpirySec + 1);
  mgr->Tick();
  mgr->Sync();
  EXPECT_FALSE(mgr->Entry("hope").has_value());
  mgr->RequestLogin(login("hope"), 2);
  mgr->Sync();
  std::lock_guard lk(w.mu);
  ASSERT_EQ(w.loads.size(), 2u);
  EXPECT_EQ(w.loads.back(), (std::pair<std::string, uint32_t>{"hope", 2}));
}

// A cached role loaded under a claim is used again only once the database says this server still
// holds it; otherwise it is loaded again (login) or refused (reconnection), never used stale.
TEST_F(Mgr, ACachedRoleIsUsedAgainOnlyWhileThisServerHoldsIt) {
  struct Case {
    const char* what;
    bool reconnect;
    bool fresh;
  } cases[] = {
      {"login, still ours", false, true},
      {"login, another server had it", false, false},
      {"reconnection, still ours", true, true},
      {"reconnection, another server had it", true, false},
  };
  uint32_t guid = 40;
  for (const auto& c : cases) {
    const std::string acc = std::string("own") + std::to_string(++guid);
    mgr->RequestLogin(login(acc), 1);
    mgr->Sync();
    mgr->OnLoadRoleData(row(acc, guid), 1, 7);
    mgr->Sync();
    mgr->RoleOffline(acc, 1);
    mgr->Sync();
    auto cached = entry(acc).Role;
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->OwnerClaim, 7) << c.what;
    size_t loadsBefore, postedBefore;
    {
      std::lock_guard lk(w.mu);
      loadsBefore = w.loads.size();
      postedBefore = w.posted.size();
    }
    if (c.reconnect) {
      mgr->RequestReconnect(reconn(acc), 2);
    } else {
      mgr->RequestLogin(login(acc), 2);
    }
    mgr->Sync();
    {
      std::lock_guard lk(w.mu);
      ASSERT_FALSE(w.checks.empty());
      EXPECT_EQ(w.checks.back(), std::make_tuple(acc, int64_t{7}, uint32_t{2})) << c.what;
      EXPECT_EQ(w.posted.size(), postedBefore) << c.what << ": nothing handed over before the answer";
    }
    mgr->OnOwnerChecked(acc, 2, c.fresh);
    mgr->Sync();
    auto e = entry(acc);
    std::lock_guard lk(w.mu);
    if (c.fresh) {
      EXPECT_EQ(e.State, RoleOnline) << c.what;
      ASSERT_EQ(w.posted.size(), postedBefore + 1) << c.what;
      EXPECT_EQ(w.posted.back().role, cached) << c.what << ": the cached role";
      EXPECT_EQ(w.posted.back().type, c.reconnect ? online::ReConn : online::LoadRoleData) << c.what;
    } else if (c.reconnect) {
      EXPECT_EQ(e.Role, nullptr) << c.what << ": the stale copy is dropped";
      ASSERT_EQ(w.posted.size(), postedBefore + 1) << c.what;
      EXPECT_EQ(w.posted.back().type, online::ReConn);
      EXPECT_EQ(w.posted.back().role, nullptr) << c.what << ": refused; the player logs in again";
    } else {
      EXPECT_EQ(e.State, RoleLoading) << c.what;
      EXPECT_EQ(e.Role, nullptr) << c.what << ": the stale copy is dropped";
      EXPECT_EQ(w.loads.size(), loadsBefore + 1) << c.what << ": loaded again from its row";
    }
  }
}

TEST_F(Mgr, OfflineReportWithoutSessionCountsOnlyWhenTheHolderIsGone) {
  online("fay", 1, 5);
  mgr->RoleOffline("fay", 0);
  EXPECT_EQ(entry("fay").State, RoleOnline);
  dropSession(1);
  mgr->RoleOffline("fay", 0);
  EXPECT_EQ(entry("fay").State, RoleOffline);
}

TEST_F(Mgr, ReconnectionTakesOnlyAnOfflineRole) {
  testsupport::LogCapture log;
  struct Case {
    std::string acc;
    int setup;  // 0 none, 1 loading, 2 online on session 1, 3 offline
    bool withRole;
  } cases[] = {{"never", 0, false}, {"loading", 1, false}, {"on", 2, false}, {"off", 3, true}};
  for (const auto& c : cases) {
    if (c.setup == 1) mgr->RequestLogin(login(c.acc), 1);
    if (c.setup >= 2) online(c.acc, 1, 11);
    if (c.setup == 3) mgr->RoleOffline(c.acc, 1);
    mgr->Sync();
    const size_t before = w.posted.size();
    mgr->RequestReconnect(reconn(c.acc), 2);
    mgr->Sync();
    ASSERT_EQ(w.posted.size(), before + 1) << c.acc;
    EXPECT_EQ(w.posted.back().ses, 2u) << c.acc;
    EXPECT_EQ(w.posted.back().type, online::ReConn) << c.acc;
    EXPECT_EQ(w.posted.back().role != nullptr, c.withRole) << c.acc;
    auto e = mgr->Entry(c.acc);
    if (c.withRole) {
      EXPECT_EQ(e->State, RoleOnline);
      EXPECT_EQ(e->SessionId, 2u);
    } else if (e) {
      EXPECT_NE(e->SessionId, 2u) << c.acc << ": the entry is not changed";
    }
  }
  dropSession(3);
  mgr->RequestReconnect(reconn("off"), 3);
  mgr->Sync();
  EXPECT_NE(log.Text().find("off reConn ses is nil"), std::string::npos);
}

TEST_F(Mgr, OfflineEntriesAreDroppedOnlyAfterMoreThan1800Seconds) {
  online("gus", 1, 21);
  online("hal", 2, 22);
  mgr->RoleOffline("gus", 1);
  mgr->Sync();
  advance(1800);
  mgr->Tick();
  EXPECT_EQ(mgr->Size(), 2u) << "exactly 1800 s keeps the entry";
  EXPECT_TRUE(w.cleared.empty());

  advance(1);
  mgr->Tick();
  EXPECT_EQ(mgr->Size(), 1u);
  EXPECT_TRUE(mgr->Entry("hal")) << "online entries are never dropped";
  ASSERT_EQ(w.cleared.size(), 1u);
  EXPECT_EQ(w.cleared[0].acc(), "gus");
  EXPECT_EQ(w.cleared[0].guid(), 21u);

  // A later login starts from the database again.
  mgr->RequestLogin(login("gus"), 3);
  mgr->Sync();
  EXPECT_EQ(w.loads.back(), (std::pair<std::string, uint32_t>{"gus", 3}));
}

TEST_F(Mgr, LoginAfterGoingOfflineReusesTheCachedRole) {
  auto r = online("ivy", 1, 31);
  r->Data->set_level(9);  // a change made while online
  mgr->RoleOffline("ivy", 1);
  advance(1000);
  mgr->RequestLogin(login("ivy"), 2);
  mgr->Sync();
  EXPECT_EQ(w.loads.size(), 1u);
  EXPECT_EQ(w.posted.back().type, online::LoadRoleData);
  EXPECT_EQ(w.posted.back().role, r);
  EXPECT_EQ(w.posted.back().role->Data->level(), 9u);
}

// The counts by state (read by the metrics page) follow every move of an entry, the moves that
// change nothing and the eviction pass included: after each step they match the entries.
TEST_F(Mgr, StateCountsFollowEveryTransition) {
  testsupport::LogCapture log;
  const std::vector<std::string> accs{"a", "b", "c"};
  auto check = [&](const char* step) {
    std::array<int64_t, 4> want{};
    for (const auto& acc : accs) {
      if (auto e = mgr->Entry(acc)) ++want[e->State];
    }
    EXPECT_EQ(mgr->StateCounts(), want) << step;
  };
  check("empty");
  mgr->RequestLogin(login("a"), 1);
  check("a loading");
  mgr->RequestLogin(login("a"), 2);
  check("a in cool-down");
  advance(5);
  mgr->RequestLogin(login("a"), 2);
  check("a loads again");
  mgr->OnLoadRoleData(row("a", 1), 2);
  check("a online");
  mgr->OnLoadRoleData(row("a", 1), 2);
  check("a's late second result");
  online("b", 3, 2);
  mgr->RequestLogin(login("b"), 1);
  check("b handed over, still online");
  mgr->RoleOffline("b", 3);
  check("b offline");
  mgr->RequestReconnect(reconn("b"), 1);
  check("b reconnected");
  mgr->RoleOffline("b", 1);
  mgr->RoleOffline("a", 2);
  check("both offline");
  mgr->RequestLogin(login("c"), 9);
  mgr->OnLoadRoleData(row("c", 3), 9);  // session 9 does not exist: c stays loading
  check("c loading for a gone session");
  advance(1801);
  mgr->Tick();
  check("offline entries evicted, and the one stuck loading");
  EXPECT_EQ(mgr->StateCounts(), (std::array<int64_t, 4>{0, 0, 0, 0}));
}

// A stepped manager (tests and fuzzing) has no task: it handles nothing until Sync(), which
// handles everything queued, on the caller's task.
TEST(MgrStepped, HandlesWhatIsQueuedOnlyInSyncOnTheCallersTask) {
  World w;
  w.sessions = {1, 2};
  auto p = w.ports();
  std::set<std::thread::id> loaders;
  p.loadRole = [&, inner = p.loadRole](const std::string& acc, uint32_t ses) {
    loaders.insert(std::this_thread::get_id());
    return inner(acc, ses);
  };
  RoleMgr mgr(p, RoleMgr::Stepped{});
  mgr.RequestLogin(login("mo"), 1);
  mgr.RequestLogin(login("ned"), 2);
  EXPECT_TRUE(w.loads.empty()) << "nothing before Sync";
  mgr.Sync();
  EXPECT_EQ(w.loads.size(), 2u);
  EXPECT_EQ(loaders, std::set<std::thread::id>{std::this_thread::get_id()});
  mgr.OnLoadRoleData(row("mo", 3), 1);
  auto e = mgr.Entry("mo");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->State, RoleOnline);
  EXPECT_EQ(mgr.Size(), 2u);
}

// The read runner hands over results while the manager itself is stuck (as when it waits on a full
// read queue): handing over must never wait, or the two would wait on each other.
TEST_F(Mgr, LoadResultsNeverWaitWhileTheManagerIsBlocked) {
  mgr.reset();
  std::latch release(1);
  std::atomic<bool> inLoad{false};
  auto p = w.ports();
  p.loadRole = [&](const std::string&, uint32_t) {
    inLoad = true;
    release.wait();
    return true;
  };
  mgr = std::make_unique<RoleMgr>(p, false);
  mgr->RequestLogin(login("stuck"), 1);
  while (!inLoad) std::this_thread::yield();
  for (uint32_t i = 0; i < 1500; ++i) mgr->OnLoadRoleData(row("x" + std::to_string(i), i), 1);
  release.count_down();
  mgr->Sync();
  EXPECT_EQ(mgr->Size(), 1u);
}

// The manager wired to the real role table: a first login creates the row and the session gets the
// role built from it.
TEST(MgrDb, FirstLoginThroughTheRealRoleTable) {
  com::log::SetLevel(6);
  namespace db = com::database::db;
  testsupport::TestDatabase d(testsupport::SharedDb());
  {
    com::database::orm::Session s(d.Dsn(), false);
    ASSERT_FALSE(com::database::orm::AutoMigrate(s, RoleInDb::Model()));
    ASSERT_FALSE(com::database::orm::AutoMigrate(s, RoleOwner::Model()));
  }
  const auto& srv = d.server();
  ASSERT_FALSE(db::Mgr().Init(srv.user, srv.password, srv.host, srv.port, d.name()));
  LastIssuedGuid = 1 * GuidBlockSize;

  World w;
  w.sessions = {4};
  auto p = w.ports();
  p.loadRole = RoleMgr::DefaultPorts().loadRole;
  p.newRole = RoleMgr::DefaultPorts().newRole;
  std::latch posted(1);
  auto post = p.postToSession;
  p.postToSession = [&](uint32_t ses, online::Event e) {
    bool ok = post(ses, std::move(e));
    posted.count_down();
    return ok;
  };
  RoleMgr mgr(p, false);
  SetOnLoadRoleData([&](std::unique_ptr<pb::MsgPlayerData> data, uint32_t ses, int64_t claim) {
    mgr.OnLoadRoleData(std::shared_ptr<pb::MsgPlayerData>(std::move(data)), ses, claim);
  });
  mgr.RequestLogin(login("zoe"), 4);
  posted.wait();
  SetOnLoadRoleData(nullptr);
  db::Mgr().Stop();

  ASSERT_EQ(w.posted.size(), 1u);
  EXPECT_EQ(w.posted[0].type, online::LoadRoleData);
  ASSERT_TRUE(w.posted[0].role);
  EXPECT_EQ(w.posted[0].role->Guid, GuidBlockSize + 1);
  EXPECT_EQ(w.posted[0].role->Acc, "zoe");
  EXPECT_EQ(w.posted[0].role->Comps.size(), 3u) << "built with its components";
  int64_t n = -1;
  ASSERT_FALSE(d.conn().QueryRow("SELECT count(*) FROM role_in_db WHERE acc = 'zoe'", {}, n));
  EXPECT_EQ(n, 1);
  auto e = mgr.Entry("zoe");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->State, RoleOnline);
  EXPECT_EQ(e->SessionId, 4u);
}

}  // namespace
}  // namespace game::logic::role
