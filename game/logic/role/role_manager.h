// The role cache: every role of this server by account, and where each login or reconnection takes
// its role from (the database, the cache, or the session that still holds it). One task owns the
// cache; sessions and the read runner reach it only through its queues, and it answers by posting
// events to sessions.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "game/online/events.h"
#include "pb/msg_base.pb.h"
#include "pb/msg_player.pb.h"

namespace game::online {
class Role;
}

namespace game::logic::role {

enum RoleCacheState : int64_t {
  RoleInit = 0,     // entry just made; no load asked yet
  RoleLoading = 1,  // a load was asked and no result accepted yet
  RoleOnline = 2,   // the role was handed to session SessionId
  RoleOffline = 3,  // the role's session went away; the role stays cached
};

enum RoleRequestKind : int32_t {
  OpNone = 0,  // sent by nobody; ignored
  OpLogin = 1,
  OpReconnect = 2,
  OpOffline = 3,
  OpReLogin = 4,
};

// One cached account. Role manager's task only.
struct RoleCacheEntry {
  std::shared_ptr<online::Role> Role;
  RoleCacheState State = RoleInit;
  int64_t StateTime = 0;           // wall-clock seconds of the last setState
  uint32_t SessionId = 0;          // the session the role was handed to; 0 when none
  bool Checking = false;           // loading: the cached Role waits for its ownership check
  bool CheckForReconnect = false;  // that check is for a reconnection (else a login)

  void setState(RoleCacheState s, int64_t now) {
    State = s;
    StateTime = now;
  }
};

// A request. For OpOffline, sessionId is the session the role was bound to when it went offline;
// for OpReLogin, the new session, and fromSessionId the session that gave the role up.
struct RoleRequest {
  std::string acc;
  RoleRequestKind op = OpNone;
  uint32_t sessionId = 0;
  uint32_t fromSessionId = 0;
};

// A load result, or the answer to an ownership check of a cached role (data empty, acc set).
struct RoleResult {
  std::shared_ptr<pb::MsgPlayerData> data;
  uint32_t sessionId = 0;
  int64_t claim = 0;   // load: this server's claim on the role
  std::string acc;     // check: the account
  bool fresh = false;  // check: the cached role may be used
};

class RoleMgr {
 public:
  static constexpr int64_t LoginCooldownSec = 5;         // seconds between two loads of one account
  static constexpr int64_t OfflineEvictAfterSec = 1800;  // offline seconds before an entry is dropped
  static constexpr std::chrono::seconds TickPeriod{60};
  // Seconds after which an entry still loading is dropped (its load failed; a late result finds
  // no entry and is dropped too, and the next login loads again).
  static constexpr int64_t LoadingExpirySec = 300;
  // Requests past this many waiting are refused with a warning (a flood); nothing waits for room.
  static constexpr size_t OpsCap = 100000;

  // What the manager reaches outside its cache; by default the real queues, registry and bus.
  struct Ports {
    std::function<bool(const std::string& acc, uint32_t sessionId)> loadRole;  // database load; false: not queued
    std::function<void(online::Role& r)> saveRole;  // snapshot and queue the save of a role no session holds
    // Asks whether this server still holds a cached role; false: not queued. The answer comes
    // back through OnOwnerChecked.
    std::function<bool(const std::string& acc, uint32_t guid, int64_t claim, uint32_t sessionId)> checkOwner;
    std::function<bool(uint32_t sessionId, online::Event evt)> postToSession;
    std::function<bool(uint32_t sessionId)> sessionExists;
    std::function<void(uint32_t msgId, const google::protobuf::Message& msg)> sendToAccount;
    std::function<int64_t()> now;  // wall-clock seconds
    std::function<std::shared_ptr<online::Role>(std::shared_ptr<pb::MsgPlayerData>)> newRole;
  };
  static Ports DefaultPorts();

  // Starts the manager's task; with `ticker` false the 60 s eviction pass runs only on Tick().
  explicit RoleMgr(Ports ports = DefaultPorts(), bool ticker = true);
  // A manager without a task, for tests and fuzzing that drive it one step at a time: nothing is
  // handled until Sync(), which handles everything queued (and what that queues) on the caller's
  // task, lanes chosen by a fixed sequence. The caller is then the manager's task; there is no
  // ticker.
  struct Stepped {};
  RoleMgr(Ports ports, Stepped);
  // Stops the task; requests still queued are dropped.
  ~RoleMgr();
  RoleMgr(const RoleMgr&) = delete;
  RoleMgr& operator=(const RoleMgr&) = delete;

  // A login of msg.Acc from session sessionId. Any task; never waits.
  void RequestLogin(const pb::MsgLogin& msg, uint32_t sessionId);
  // A reconnection of msg.Acc from session sessionId. Any task; never waits.
  void RequestReconnect(const pb::MsgReConn& msg, uint32_t sessionId);
  // The role of `acc` went offline from session sessionId (0 when it had none). A report from a session
  // that no longer holds the role is ignored. Any task; never waits.
  void RoleOffline(const std::string& acc, uint32_t sessionId);
  // Session fromSessionId gave the role of `acc` up for session newSessionId; when that session is gone
  // too, the role is saved and goes offline. When fromSessionId no longer held the role (a second
  // login's hand-over reached it after the first had moved the role on), the request counts as a
  // login of newSessionId, handled from where the role is now. Any task; never waits.
  void RoleReLogin(const std::string& acc, uint32_t newSessionId, uint32_t fromSessionId);
  // A load result for session sessionId. Any task; never waits (the read runner must not wait on
  // the manager while the manager may be waiting on the read queue).
  void OnLoadRoleData(std::shared_ptr<pb::MsgPlayerData> data, uint32_t sessionId, int64_t claim = 0);
  // The answer to an ownership check of the cached role of `acc`. Any task; never waits.
  void OnOwnerChecked(const std::string& acc, uint32_t sessionId, bool fresh);

  // Asks for an eviction pass now, as the ticker does. Any task; never waits.
  void Tick();
  // Waits until every request, result and tick queued before has been handled. Any task but the
  // manager's (a stepped manager: handles them here).
  void Sync();
  // A copy of the entry of `acc` after Sync(), or none. Tests and diagnostics; not the manager's task.
  std::optional<RoleCacheEntry> Entry(const std::string& acc);
  // The number of cached entries after Sync(). Not the manager's task.
  size_t Size();

  // Cached entries by state, indexed by RoleCacheState, as the manager last left them. Any task;
  // never waits.
  std::array<int64_t, 4> StateCounts() const;
  // Requests and load results waiting for the manager. Any task; takes the queues' lock briefly.
  struct QueueDepths {
    size_t ops = 0;
    size_t ret = 0;
  };
  QueueDepths QueueLengths();

 private:
  // One piece of work taken from the lanes.
  struct Work {
    std::optional<RoleRequest> op;
    std::optional<RoleResult> out;
    std::function<void()> call;
    bool tick = false;
  };
  // Takes the work of one ready lane; false when none is ready. Under mu_.
  bool takeLocked(Work& w);
  // Does it, outside mu_; a failure is logged and the manager goes on. Manager's task.
  void doWork(Work& w);
  void run(std::stop_token st, bool ticker);
  void handle(const RoleRequest& p);
  void login(const std::string& acc, uint32_t ses);
  void setOnline(RoleCacheEntry& e, uint32_t ses, const std::string& acc);
  void requestLoad(const std::string& acc, uint32_t ses);
  void requestCheck(RoleCacheEntry& e, const std::string& acc, uint32_t ses);
  void onOwnerChecked(RoleResult& out);
  bool needsCheck(const RoleCacheEntry& e) const;
  void handReconnect(RoleCacheEntry& e, uint32_t ses);
  void onReconnect(const std::string& acc, uint32_t ses);
  void roleOffline(const std::string& acc, uint32_t ses);
  void roleReLogin(const std::string& acc, uint32_t ses, uint32_t from);
  void onLoadRoleData(RoleResult& out);
  void evictStale();
  void pushOp(RoleRequest p);
  // Moves an entry to state `s`, keeping the counts by state. Manager's task.
  void setState(RoleCacheEntry& e, RoleCacheState s, int64_t now);

  Ports ports_;
  std::map<std::string, RoleCacheEntry> entries_;  // manager's task only
  std::array<std::atomic<int64_t>, 4> states_{};   // entries of entries_ by state; written by the manager's task

  std::mutex mu_;
  std::condition_variable cv_;    // the manager waits here for any lane
  std::condition_variable idle_;  // Sync waits here
  std::deque<RoleRequest> requests_;
  std::deque<RoleResult> results_;  // unbounded: results never wait
  bool tickDue_ = false;
  bool busy_ = false;
  std::deque<std::function<void()>> calls_;  // Entry/Size, run on the task when idle
  const bool stepped_ = false;               // no task: Sync() does the work
  std::minstd_rand rng_;                     // the lane choice; under mu_
  std::jthread task_;
};

// Names the role managers' task in ownership checks (com/util/owner.h): a manager's thread runs
// under it, and so does a test that acts as the manager. Any task.
const void* RoleManagerTask();

// The manager of the process, created with its task on first use. Any task.
RoleMgr& RoleManager();

// Wires persistence and going offline to RoleManager: load results go to OnLoadRoleData and offline
// reports to RoleOffline. Start-up only, before any load or stream.
void InstallRoleMgr();

}  // namespace game::logic::role
