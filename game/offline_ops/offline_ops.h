// Offline operations: events for roles that are not online are stored as rows of offline_op and
// delivered to the role's session at its next login, each delivered row then deleted.
#pragma once

#include <google/protobuf/message.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "com/database/db/batch.h"
#include "com/database/db/db.h"
#include "com/database/db/queue.h"
#include "com/database/orm/model.h"
#include "game/online/events.h"

namespace game::offline_ops {

// The kind of a request.
enum OfflineOpKind : int32_t {
  Add = 0,    // store an event
  Load = 1,   // load a role's stored events
  Flush = 2,  // nothing to do: only its handled callback runs (OfflineOpMgr::Flush)
};

// Wall-clock seconds since 1970, as the stored times count them. Any task.
int64_t WallSeconds();

// Minimum number of seconds between two loads for the same role.
inline constexpr int64_t LoadCooldownSec = 5;

// At most this many loads wait for the read runner; later ones are dropped with a warning.
inline constexpr size_t kMostLoadsWaiting = 20000;

// One row of offline_op, in column order.
struct OfflineOp {
  std::string UID;                  // random version-4 UUID, canonical lower-case text; primary key
  uint32_t Role = 0;                // the role's guid
  uint32_t Type = 0;                // the event's GameEvent value
  std::optional<std::string> Data;  // encoded event data; NULL when the event has none

  // The table: uid (primary key), role (index idx_guid), type, data blob(1048576).
  static const com::database::orm::Model& Model();
};

// What became of an event handed to a session.
enum class Delivery {
  Accepted,   // the session's event queue took it
  Refused,    // the session exists but its queue is full
  NoSession,  // no such session (any more)
};

// Hands one stored event to the session `sessionId`. Stands for posting to the role's session; it must
// say whether the session's queue took the event, since only then may the row go.
using DeliverFn = std::function<Delivery(uint32_t sessionId, online::Event evt)>;

// Installs the delivery. Start-up only, before any load. Without one, every session counts as
// gone and rows stay stored.
void SetDeliver(DeliverFn f);

// A new message of the type that the handler of event `type` expects as data: MsgGMTask for
// GMOrder, MsgBattleFinishData for BattleFinish; nullptr for events that carry no data.
std::unique_ptr<google::protobuf::Message> NewEventData(uint32_t type);

// A random version-4 UUID (16 bytes) and its canonical lower-case text.
std::array<uint8_t, 16> NewUUID();
std::string UUIDText(const std::array<uint8_t, 16>& id);

// Stores one event; with a grant, the row and the grant's record are one transaction and the
// grant is made durable once written. Write runner; may run again after a lost connection (a
// repeated insert meets its own row, which counts as stored).
class SaveOfflineOpTask : public com::database::db::IDBTask {
 public:
  void Run(com::database::db::Conn& conn) override;

  uint32_t RoleGuid = 0;
  std::array<uint8_t, 16> Uid{};  // the row's UUID
  uint32_t Type = 0;
  std::shared_ptr<const google::protobuf::Message> Data;
  std::shared_ptr<online::Grant> grant;  // the bus message this event came in, if any

 private:
  bool ranBefore_ = false;
};

// Deletes delivered rows by UID, bound as parameters. Write runner.
class DeleteOfflineOpsTask : public com::database::db::IDBTask {
 public:
  explicit DeleteOfflineOpsTask(std::vector<std::string> ids) : ids(std::move(ids)) {}
  void Run(com::database::db::Conn& conn) override;

  std::vector<std::string> ids;
};

// Counts the delivery tasks still running, so an owner can wait for them.
class DeliveryTracker {
 public:
  void Begin();
  void End();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int running_ = 0;
};

// A load of one role's stored events, for delivery to the session the role is bound to.
struct OfflineOpsLoad {
  uint32_t roleGuid = 0;
  uint32_t sessionId = 0;
};

// Reads the rows of the roles of `loads` (a few roles per query; for a role asked for twice, only
// the newest session counts), then delivers each role's rows on a task of its own. Read runner.
void LoadOfflineOps(com::database::db::Conn& conn, const std::vector<OfflineOpsLoad>& loads,
                    const std::shared_ptr<DeliveryTracker>& tracker);

// Delivers the rows in the order given: decodes each row's data by its event type and hands the
// event to session `sessionId`. A row that cannot be read or decoded is skipped and kept. Stops at the
// first event the session does not take (gone, or queue full): that row and the later ones stay.
// Events that change the role (GMOrder, BattleFinish) carry a grant naming their row, which the
// role's save deletes together with the effect; the UID of each other delivered row is appended
// to `delivered` as it goes (for the delete), so that a failure half-way keeps what was
// delivered. Any task.
void DeliverRows(const com::database::db::Rows& rows, uint32_t roleGuid, uint32_t sessionId,
                 std::vector<std::string>& delivered);

// A request for the manager.
struct OfflineOpRequest {
  OfflineOpKind kind = Add;
  online::Event evt;  // Add: the event to store
  uint32_t roleGuid = 0;
  uint32_t sessionId = 0;         // Load: the session the role is bound to at that moment
  std::function<void()> handled;  // called once the request has been handled (tests)
};

// One task that takes the requests in arrival order.
class OfflineOpMgr {
 public:
  using Clock = std::function<int64_t()>;  // now, in whole seconds since 1970
  explicit OfflineOpMgr(Clock now = nullptr);
  ~OfflineOpMgr();  // ends the task, then waits for running deliveries
  OfflineOpMgr(const OfflineOpMgr&) = delete;
  OfflineOpMgr& operator=(const OfflineOpMgr&) = delete;

  // Queues an Add: the event gets a UUID and is stored for the role (with the event's grant, if
  // any). Used when an event finds no session for its role. Any task; never waits.
  void PostOfflineEvent(online::Event evt, uint32_t roleGuid);

  // Queues a Load of the role's stored events for delivery to session `sessionId`, the session
  // the role is bound to now. Ignored within LoadCooldownSec seconds of the role's previous load. Called
  // when a role goes online through a login. Any task; never waits.
  void Load(uint32_t roleGuid, uint32_t sessionId);

  // Returns once every request queued before the call has been handled (tests). Any task but the
  // manager's.
  void Flush();
  // Returns once no delivery task of this manager runs (tests).
  void WaitDeliveries();
  // Roles whose last load the cool-down still remembers, as of the last request handled (tests).
  size_t RememberedLoads() const { return remembered_.load(); }

 private:
  void run();
  void onAdd(OfflineOpRequest& p);
  void onLoad(OfflineOpRequest& p);

  Clock now_;
  // Not bounded, so that no session ever waits here: adds come from bus messages, each of which
  // waits for its own write before the next is taken, and loads from logins.
  com::database::db::BoundedQueue<OfflineOpRequest> ops_{std::numeric_limits<size_t>::max()};
  // When each role's stored events were last loaded, for the cool-down. Entries past it are
  // dropped at most once per cool-down period, so the map holds only the roles loaded lately.
  // Manager's task only.
  std::unordered_map<uint32_t, int64_t> lastLoadAt_;
  int64_t lastPruneAt_ = 0;
  std::atomic<size_t> remembered_{0};  // lastLoadAt_.size(), for tests
  std::shared_ptr<DeliveryTracker> deliveries_ = std::make_shared<DeliveryTracker>();
  // Loads made while an earlier one waits for the read runner join it: one slot of the read queue.
  com::database::db::Batch<OfflineOpsLoad> loads_;
  std::thread task_;
};

// The process's manager, started on first use.
OfflineOpMgr& OfflineOpManager();

}  // namespace game::offline_ops
