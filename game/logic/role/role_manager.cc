/*
 * Decides where a login or reconnection gets its role: a database load, the cached copy or the
 * session that still holds it. Callers on any thread put requests and results into queues under
 * mu_; one thread takes a piece at a time in run() and, through doWork(), applies it to entries_
 * without holding a lock. Loads and owner checks are only asked for here: their answers come back
 * later as queued results, and the entry's state decides whether an answer still counts. Lanes are
 * drawn at random, so the handlers must not rely on order between lanes.
 */
#include "game/logic/role/role_manager.h"

#include <ctime>
#include <future>
#include <random>
#include <utility>
#include <vector>

#include "com/log/log.h"
#include "com/util/owner.h"
#include "com/util/stack.h"
#include "game/bus/bus.h"
#include "game/logic/role/role_db.h"
#include "game/logic/role/role_lifecycle.h"
#include "game/logic/role/role_saver.h"
#include "game/online/registry.h"
#include "game/online/role.h"
#include "pb/msg_id_ser2ser.pb.h"

namespace game::logic::role {

// The address of a function-local static is unique in the process, so it serves as the task's
// identity. The char's value is never read.
const void* RoleManagerTask() {
  static const char tag = 0;
  return &tag;
}

// The clock given here is wall-clock time in seconds and drives cool-down and expiry. The ticker
// in run() uses steady_clock, so setting the system clock shifts those ages but not the rhythm of
// the passes.
RoleMgr::Ports RoleMgr::DefaultPorts() {
  Ports p;
  p.loadRole = [](const std::string& acc, uint32_t ses) { return QueueRoleLoad(acc, ses); };
  p.saveRole = [](online::Role& r) { QueueSave(r, SaveCause::Offline); };
  p.checkOwner = [](const std::string& acc, uint32_t guid, int64_t claim, uint32_t ses) {
    return QueueOwnerCheck(acc, guid, claim, ses);
  };
  p.postToSession = [](uint32_t ses, online::Event evt) { return online::PostToSession(ses, std::move(evt)); };
  p.sessionExists = [](uint32_t ses) { return online::FindSession(ses) != nullptr; };
  p.sendToAccount = [](uint32_t id, const google::protobuf::Message& msg) { bus::SendToAccount(id, msg); };
  p.now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  p.newRole = [](std::shared_ptr<pb::MsgPlayerData> d) { return NewRole(std::move(d)); };
  return p;
}

// The thread is started in the body, when every other member is already built, because run() uses
// the lock, the queues and the ports at once.
RoleMgr::RoleMgr(Ports ports, bool ticker) : ports_(std::move(ports)), rng_(std::random_device{}()) {
  task_ = std::jthread([this, ticker](std::stop_token st) { run(st, ticker); });
}

RoleMgr::~RoleMgr() {
  task_.request_stop();
  { std::lock_guard lk(mu_); }
  // Taking and releasing mu_ after the stop request closes a gap: the manager may have tested the
  // stop flag but not yet be waiting, and a notify in that moment would be lost. Once the lock was
  // free, it either waits and gets this notify or will test the flag again.
  cv_.notify_all();
  // Assigning an empty jthread joins the old one, so run() has ended before the members it uses
  // are destroyed. A stepped manager has no thread and passes straight through.
  task_ = {};
}

// All four kinds of request enter here, and a refused one is dropped without telling the caller.
// The warning is written after unlocking so that logging does not hold up other callers or the
// manager.
void RoleMgr::pushOp(RoleRequest p) {
  std::unique_lock lk(mu_);
  if (requests_.size() >= OpsCap) {
    lk.unlock();
    com::log::Warnf("role manager: {} requests waiting; request {} of {} from session {} refused", OpsCap,
                    static_cast<int>(p.op), p.acc, p.sessionId);
    return;
  }
  requests_.push_back(std::move(p));
  lk.unlock();
  cv_.notify_one();
}

void RoleMgr::RequestLogin(const pb::MsgLogin& msg, uint32_t sessionId) { pushOp({msg.acc(), OpLogin, sessionId}); }
void RoleMgr::RequestReconnect(const pb::MsgReConn& msg, uint32_t sessionId) {
  pushOp({msg.acc(), OpReconnect, sessionId});
}
void RoleMgr::RoleOffline(const std::string& acc, uint32_t sessionId) { pushOp({acc, OpOffline, sessionId}); }
void RoleMgr::RoleReLogin(const std::string& acc, uint32_t newSessionId, uint32_t fromSessionId) {
  pushOp({acc, OpReLogin, newSessionId, fromSessionId});
}

// The data must not be null: doWork() tells a load result from an owner-check answer by whether
// data is set.
void RoleMgr::OnLoadRoleData(std::shared_ptr<pb::MsgPlayerData> data, uint32_t sessionId, int64_t claim) {
  {
    std::lock_guard lk(mu_);
    results_.push_back({std::move(data), sessionId, claim, {}, false});
  }
  cv_.notify_one();
}

void RoleMgr::OnOwnerChecked(const std::string& acc, uint32_t sessionId, bool fresh) {
  {
    std::lock_guard lk(mu_);
    results_.push_back({nullptr, sessionId, 0, acc, fresh});
  }
  cv_.notify_one();
}

void RoleMgr::Tick() {
  {
    std::lock_guard lk(mu_);
    // A flag, not a count: several ticks set before the manager gets to them lead to one eviction
    // pass.
    tickDue_ = true;
  }
  cv_.notify_one();
}

void RoleMgr::Sync() {
  if (stepped_) {
    // The caller is the manager's task: what it handles may queue more, which runs too.
    com::util::TaskScope task(RoleManagerTask());
    for (;;) {
      Work w;
      {
        std::lock_guard lk(mu_);
        if (!takeLocked(w)) return;
      }
      doWork(w);
    }
  }
  ASSERT_NOT_ON_TASK(RoleManagerTask(), "the role manager's task (it would wait for itself)");
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] {
    // Empty lanes are not enough, since the last piece has left its lane while it is still being
    // handled; busy_ covers that time. A requested stop also ends the wait, because work left in
    // the queues is then not handled.
    return (requests_.empty() && results_.empty() && !tickDue_ && calls_.empty() && !busy_) ||
           task_.get_stop_token().stop_requested();
  });
}

std::optional<RoleCacheEntry> RoleMgr::Entry(const std::string& acc) {
  Sync();  // checks that the caller is not the manager's task
  if (stepped_) {
    auto it = entries_.find(acc);
    return it == entries_.end() ? std::nullopt : std::optional<RoleCacheEntry>(it->second);
  }
  std::promise<std::optional<RoleCacheEntry>> got;
  auto fut = got.get_future();
  {
    std::lock_guard lk(mu_);
    // entries_ belongs to the manager's thread, so the lookup is sent there. Capturing by
    // reference works because this function stays in fut.get() until the value is set. The Sync()
    // before it matters too: a call could otherwise be drawn ahead of requests queued earlier.
    calls_.push_back([&] {
      auto it = entries_.find(acc);
      got.set_value(it == entries_.end() ? std::nullopt : std::optional<RoleCacheEntry>(it->second));
    });
  }
  cv_.notify_one();
  return fut.get();
}

size_t RoleMgr::Size() {
  Sync();  // checks that the caller is not the manager's task
  if (stepped_) return entries_.size();
  std::promise<size_t> got;
  auto fut = got.get_future();
  {
    std::lock_guard lk(mu_);
    calls_.push_back([&] { got.set_value(entries_.size()); });
  }
  cv_.notify_one();
  return fut.get();
}

// The fixed seed makes the lane choices repeat from run to run for the same calls. task_ stays
// empty.
RoleMgr::RoleMgr(Ports ports, Stepped) : ports_(std::move(ports)), stepped_(true), rng_(1) {}

// Fills exactly one field of w, which must come in empty. Within a lane the order is first in,
// first out. Example: with requests and a tick waiting, ready holds LOps and LTick, n is 2, and a
// draw of 0 or 1 gives each an even chance, however long the request queue is.
bool RoleMgr::takeLocked(Work& w) {
  // One of the ready lanes at random, so none of them starves.
  enum Lane { LOps, LRet, LTick, LCall };
  Lane ready[4];
  int n = 0;
  if (!requests_.empty()) ready[n++] = LOps;
  if (!results_.empty()) ready[n++] = LRet;
  if (tickDue_) ready[n++] = LTick;
  if (!calls_.empty()) ready[n++] = LCall;
  if (n == 0) return false;
  switch (ready[std::uniform_int_distribution<int>(0, n - 1)(rng_)]) {
    case LOps:
      w.op = std::move(requests_.front());
      requests_.pop_front();
      break;
    case LRet:
      w.out = std::move(results_.front());
      results_.pop_front();
      break;
    case LTick:
      // Cleared before the pass runs, so a Tick() that arrives during the pass causes another one.
      tickDue_ = false;
      w.tick = true;
      break;
    case LCall:
      w.call = std::move(calls_.front());
      calls_.pop_front();
      break;
  }
  return true;
}

// An exception must not leave run(), as it would end the process. What a handler changed before it
// threw stays changed; nothing is rolled back.
void RoleMgr::doWork(Work& w) {
  try {
    if (w.op) handle(*w.op);
    if (w.out) {
      if (w.out->data) {
        onLoadRoleData(*w.out);
      } else {
        onOwnerChecked(*w.out);
      }
    }
    if (w.tick) evictStale();
    if (w.call) w.call();
  } catch (const std::exception& e) {
    com::log::Errorf("role manager: {}", e.what());
    com::util::LogStack();
  } catch (...) {
    com::log::Errorf("role manager: unknown failure");
    com::util::LogStack();
  }
}

void RoleMgr::run(std::stop_token st, bool ticker) {
  com::util::TaskScope task(RoleManagerTask());
  auto nextTick = std::chrono::steady_clock::now() + TickPeriod;
  for (;;) {
    Work w;
    {
      std::unique_lock lk(mu_);
      busy_ = false;
      idle_.notify_all();
      for (;;) {
        if (st.stop_requested()) return;
        if (ticker && std::chrono::steady_clock::now() >= nextTick) {
          tickDue_ = true;
          // Adding to the due time instead of to the present keeps the rhythm. If a tick due at 60
          // s is first seen at 190 s, nextTick becomes 120, and the following checks find it due
          // again until it reaches 240.
          nextTick += TickPeriod;
        }
        if (takeLocked(w)) break;
        if (ticker) {
          cv_.wait_until(lk, nextTick);
        } else {
          cv_.wait(lk);
        }
      }
      // Set under the same lock that took the work, so Sync() cannot see empty lanes and an idle
      // manager in between.
      busy_ = true;
    }
    doWork(w);
  }
}

void RoleMgr::handle(const RoleRequest& p) {
  ASSERT_ON_TASK(RoleManagerTask(), "the role manager's task");
  switch (p.op) {
    case OpLogin:
      login(p.acc, p.sessionId);
      break;
    case OpReconnect:
      onReconnect(p.acc, p.sessionId);
      break;
    case OpOffline:
      roleOffline(p.acc, p.sessionId);
      break;
    case OpReLogin:
      roleReLogin(p.acc, p.sessionId, p.fromSessionId);
      break;
    default:
      break;
  }
}

void RoleMgr::login(const std::string& acc, uint32_t ses) {
  ASSERT_ON_TASK(RoleManagerTask(), "the role manager's task");
  auto [pos, fresh] = entries_.try_emplace(acc);  // a new entry starts as RoleInit, time 0, no session
  // setState() takes one from the count of the state an entry leaves, so a new entry has to be
  // counted under RoleInit first or that count would drop to -1.
  if (fresh) states_[RoleInit].fetch_add(1, std::memory_order_relaxed);
  auto& e = pos->second;
  switch (e.State) {
    // Besides new entries, this covers one whose reconnection was refused after the owner check:
    // it has no role and loads at once, without a cool-down.
    case RoleInit:
      setState(e, RoleLoading, ports_.now());
      requestLoad(acc, ses);
      break;
    case RoleLoading: {
      const int64_t now = ports_.now();
      if (now - e.StateTime < LoginCooldownSec) {
        com::log::Warnf("{} login cd...", acc);
        return;
      }
      // The earlier load (or check) may still answer; whichever result comes first binds the role.
      if (e.Checking) {
        e.CheckForReconnect = false;
        requestCheck(e, acc, ses);
        break;
      }
      setState(e, RoleLoading, now);
      requestLoad(acc, ses);
      break;
    }
    case RoleOnline:
      // A live holder is only asked to give the role up. The entry keeps its state and SessionId
      // until the hand-over comes back as OpReLogin.
      if (ports_.sessionExists(e.SessionId)) {
        auto msg = std::make_shared<pb::MsgReLogin>();
        msg->set_acc(acc);
        msg->set_sesid(ses);
        ports_.postToSession(e.SessionId, online::Event{online::RoleReLogin, std::move(msg), nullptr, nullptr});
      } else {
        setOnline(e, ses, acc);
      }
      break;
    // The enumerator needs its qualifier here, because inside the class plain RoleOffline names
    // the member function.
    case RoleCacheState::RoleOffline:
      if (needsCheck(e)) {
        e.CheckForReconnect = false;
        requestCheck(e, acc, ses);
        break;
      }
      setOnline(e, ses, acc);
      break;
  }
}

bool RoleMgr::needsCheck(const RoleCacheEntry& e) const {
  ASSERT_ON_TASK(RoleManagerTask(), "the role manager's task");
  // A role loaded under a claim may have been claimed by another server of the fleet since.
  return e.Role && e.Role->OwnerClaim != 0 && ports_.checkOwner;
}

// Needs a cached Role, which it dereferences. Callers ensure it through needsCheck() or a Checking
// flag still set, which implies a role. If the check is not queued, the entry stays loading, so a
// login after the cool-down asks again and evictStale() drops it if none comes.
void RoleMgr::requestCheck(RoleCacheEntry& e, const std::string& acc, uint32_t ses) {
  ASSERT_ON_TASK(RoleManagerTask(), "the role manager's task");
  setState(e, RoleLoading, ports_.now());
  e.Checking = true;
  if (!ports_.checkOwner(acc, e.Role->Guid, e.Role->OwnerClaim, ses)) {
    com::log::Warnf("{} owner check not queued: the database read queue is full", acc);
  }
}

void RoleMgr::onOwnerChecked(RoleResult& out) {
  ASSERT_ON_TASK(RoleManagerTask(), "the role manager's task");
  auto it = entries_.find(out.acc);
  if (it == entries_.end()) return;
  auto& e = it->second;
  // The first answer clears Checking, so the answer to a repeated check ends here, as does one
  // that comes after a load result has settled the entry.
  if (e.State != RoleLoading || !e.Checking || !e.Role) return;
  e.Checking = false;
  const bool reconn = std::exchange(e.CheckForReconnect, false);
  if (out.fresh) {
    if (reconn) {
      handReconnect(e, out.sessionId);
    } else {
      setOnline(e, out.sessionId, out.acc);
    }
    return;
  }
  // Another server has held the role since: this copy is stale and never used or saved again.
  e.Role = nullptr;
  if (reconn) {
    // Back to RoleInit so that the player's next login loads immediately. The ReConn event without
    // a role is the refusal, the same one onReconnect() posts.
    setState(e, RoleInit, ports_.now());
    ports_.postToSession(out.sessionId, online::Event{online::ReConn, nullptr, nullptr, nullptr});
    return;
  }
  // The entry is still RoleLoading with the time of the check, so the cool-down runs from there: a
  // check asked at 1000 and answered at 1003 allows another load from 1005.
  requestLoad(out.acc, out.sessionId);
}

// Posts ReConn where setOnline() posts LoadRoleData, and does not look the session up itself;
// onReconnect() did so before handing over or asking for the check.
void RoleMgr::handReconnect(RoleCacheEntry& e, uint32_t ses) {
  ASSERT_ON_TASK(RoleManagerTask(), "the role manager's task");
  setState(e, RoleOnline, ports_.now());
  e.SessionId = ses;
  ports_.postToSession(ses, online::Event{online::ReConn, nullptr, e.Role, nullptr});
}

void RoleMgr::requestLoad(const std::string& acc, uint32_t ses) {
  ASSERT_ON_TASK(RoleManagerTask(), "the role manager's task");
  // The read queue is full (a database that does not answer): the login stays unanswered, and the
  // player's next try after the cool-down asks again.
  if (!ports_.loadRole(acc, ses)) com::log::Warnf("{} load not queued: the database read queue is full", acc);
}

void RoleMgr::setOnline(RoleCacheEntry& e, uint32_t ses, const std::string& acc) {
  ASSERT_ON_TASK(RoleManagerTask(), "the role manager's task");
  // With the session gone the entry is left untouched: one that was loading stays loading and
  // keeps its Role, and one that was offline stays offline.
  if (!ports_.sessionExists(ses)) {
    com::log::Warnf("{} login ses is nil", acc);
    return;
  }
  setState(e, RoleOnline, ports_.now());
  e.SessionId = ses;
  ports_.postToSession(ses, online::Event{online::LoadRoleData, nullptr, e.Role, nullptr});
}

void RoleMgr::onLoadRoleData(RoleResult& out) {
  ASSERT_ON_TASK(RoleManagerTask(), "the role manager's task");
  if (!out.data) return;
  // A copy, because out.data is moved into newRole below while the name is still needed for
  // setOnline().
  const std::string acc = out.data->account();
  auto it = entries_.find(acc);
  if (it == entries_.end() || it->second.State != RoleLoading) return;
  // A load result settles the entry even while an owner check is pending: it replaces the cached
  // role, and clearing the flag makes the check's answer count for nothing.
  it->second.Checking = false;
  it->second.Role = ports_.newRole(std::move(out.data));
  it->second.Role->OwnerClaim = out.claim;
  setOnline(it->second, out.sessionId, acc);
}

void RoleMgr::onReconnect(const std::string& acc, uint32_t ses) {
  ASSERT_ON_TASK(RoleManagerTask(), "the role manager's task");
  if (!ports_.sessionExists(ses)) {
    com::log::Warnf("{} reConn ses is nil", acc);
    return;
  }
  auto it = entries_.find(acc);
  if (it != entries_.end() && it->second.State == RoleCacheState::RoleOffline) {
    if (needsCheck(it->second)) {
      it->second.CheckForReconnect = true;
      requestCheck(it->second, acc, ses);
      return;
    }
    handReconnect(it->second, ses);
    return;
  }
  // Reached when there is no entry or it is in any state but offline. The entry is not changed, so
  // a role held by another session stays there.
  ports_.postToSession(ses, online::Event{online::ReConn, nullptr, nullptr, nullptr});
}

void RoleMgr::roleOffline(const std::string& acc, uint32_t ses) {
  ASSERT_ON_TASK(RoleManagerTask(), "the role manager's task");
  auto it = entries_.find(acc);
  if (it == entries_.end()) return;
  auto& e = it->second;
  // Only the session that holds the role may take it offline: a report that arrives after the role
  // was handed to another session is stale. A report without session counts only when the holding
  // session is gone.
  const bool holder = ses != 0 ? e.SessionId == ses : !ports_.sessionExists(e.SessionId);
  if (e.State != RoleOnline || !holder) {
    com::log::Debugf("{} offline from session {} ignored: entry state {} session {}", acc, ses,
                     static_cast<int64_t>(e.State), e.SessionId);
    return;
  }
  setState(e, RoleCacheState::RoleOffline, ports_.now());
  e.SessionId = 0;
}

void RoleMgr::roleReLogin(const std::string& acc, uint32_t ses, uint32_t from) {
  ASSERT_ON_TASK(RoleManagerTask(), "the role manager's task");
  auto it = entries_.find(acc);
  if (it == entries_.end()) return;
  auto& e = it->second;
  // Example: sessions 2 and 3 log in while 1 holds the role. The first hand-over sets SessionId to
  // 2; the second arrives with from 1, which differs from 2, so login() asks session 2 to give the
  // role up to 3.
  if (e.State != RoleOnline || e.SessionId != from) {
    // Two logins asked the holder to give the role up before it had handled either: the first
    // moved the role on, and this one comes from a session that no longer holds it. Handing the
    // role over again from here would bind it to two sessions; the login starts over instead and
    // asks the role's present holder.
    com::log::Debugf("{} hand-over to session {} from session {}, which no longer holds the role: taken as a login",
                     acc, ses, from);
    login(acc, ses);
    return;
  }
  if (ports_.sessionExists(ses)) {
    setOnline(e, ses, acc);
    return;
  }
  // The new session went away before it got the role, and the old one has given it up without a
  // save: nobody holds the role now, so it is saved here and goes offline.
  com::log::Warnf("{} hand-over to session {}: the session is gone; role saved and offline", acc, ses);
  if (e.Role) ports_.saveRole(*e.Role);
  setState(e, RoleCacheState::RoleOffline, ports_.now());
  e.SessionId = 0;
}

// Both limits are strict: an offline entry of exactly 1800 s stays and one of 1801 s goes. Entries
// in RoleInit or RoleOnline are kept whatever their age. A dropped loading entry sends no notice
// to the account server.
void RoleMgr::evictStale() {
  ASSERT_ON_TASK(RoleManagerTask(), "the role manager's task");
  const int64_t now = ports_.now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto& e = it->second;
    if (e.State == RoleLoading && now - e.StateTime > LoadingExpirySec) {
      com::log::Warnf("{} still loading after {}s: entry dropped", it->first, now - e.StateTime);
      states_[e.State].fetch_add(-1, std::memory_order_relaxed);
      it = entries_.erase(it);
      continue;
    }
    if (e.State == RoleCacheState::RoleOffline && now - e.StateTime > OfflineEvictAfterSec) {
      pb::MsgROnOffLine msg;
      msg.set_acc(it->first);
      msg.set_guid(e.Role ? e.Role->Guid : 0);
      ports_.sendToAccount(pb::Gm2AccClearRole, msg);
      // The count must be lowered before the erase, since e refers into the element that erase
      // destroys.
      states_[e.State].fetch_add(-1, std::memory_order_relaxed);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

// Handlers must change state through here and not through the entry's own setState, or the counts
// drift from entries_. Setting the same state again leaves the counts equal and only renews
// StateTime, which restarts the cool-down and expiry.
void RoleMgr::setState(RoleCacheEntry& e, RoleCacheState s, int64_t now) {
  ASSERT_ON_TASK(RoleManagerTask(), "the role manager's task");
  states_[e.State].fetch_add(-1, std::memory_order_relaxed);
  states_[s].fetch_add(1, std::memory_order_relaxed);
  e.setState(s, now);
}

// Each counter is read on its own, so a read in the middle of a move may give a total that differs
// from the number of entries.
std::array<int64_t, 4> RoleMgr::StateCounts() const {
  std::array<int64_t, 4> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = states_[i].load(std::memory_order_relaxed);
  return out;
}

// Counts neither a due tick, nor waiting Entry() and Size() calls, nor the piece being handled.
RoleMgr::QueueDepths RoleMgr::QueueLengths() {
  std::lock_guard lk(mu_);
  return QueueDepths{requests_.size(), results_.size()};
}

RoleMgr& RoleManager() {
  // Never destroyed: sessions and runners may still call in while the process ends.
  static auto* mgr = new RoleMgr();
  return *mgr;
}

// The callbacks look the manager up when they run, so installing them does not start its thread.
// Answers to owner checks are wired here as well.
void InstallRoleMgr() {
  SetOnLoadRoleData([](std::unique_ptr<pb::MsgPlayerData> data, uint32_t ses, int64_t claim) {
    RoleManager().OnLoadRoleData(std::shared_ptr<pb::MsgPlayerData>(std::move(data)), ses, claim);
  });
  SetOnOwnerChecked(
      [](const std::string& acc, uint32_t ses, bool fresh) { RoleManager().OnOwnerChecked(acc, ses, fresh); });
  SetOnRoleOffline([](const std::string& acc, uint32_t ses) { RoleManager().RoleOffline(acc, ses); });
}

}  // namespace game::logic::role
