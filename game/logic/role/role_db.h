// Role persistence: a role is one row of role_in_db. Loads run on the SQL read queue, saves on the
// write queue; loaded roles go to the role manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "game/online/events.h"

#include "com/database/db/db.h"
#include "com/database/orm/model.h"
#include "pb/msg_player.pb.h"

namespace game::online {
class Role;
}

namespace game::logic::role {

// Guids of server N start above N × GuidBlockSize (2^24 - 1).
inline constexpr uint32_t GuidBlockSize = 16777215;

// The highest role guid handed out. Set at start (LoadHighestGuid), then advanced only by NextGuid
// on the read runner.
extern std::atomic<uint32_t> LastIssuedGuid;

// Adds 1 to LastIssuedGuid and returns the new value. Read runner (or start-up).
uint32_t NextGuid();

// One row of role_in_db, in column order. Guid, account, name and level are also inside Data; on
// load the columns win.
struct RoleInDb {
  uint32_t Guid = 0;
  std::string Acc;
  std::string Name;
  uint32_t Level = 0;
  std::optional<std::string> Data;  // encoded MsgPlayerData; NULL until the first save

  // The table: guid (primary key), acc (index idx_acc), name, level, data blob(104857600).
  static const com::database::orm::Model& Model();
};

// Which game server holds a role now. Servers of a fleet share one database: a server claims a
// role when it loads it (the claim counter goes up when the role comes from another server or was
// never claimed; a server that holds it already keeps the number), and keeps the claim number. A
// cached copy is used again only while the claim is still this server's and unchanged; a save is
// written only while it is, so a server never writes a stale copy over what another server saved
// since.
struct RoleOwner {
  uint32_t Guid = 0;
  uint32_t ServerID = 0;
  int64_t Claim = 0;

  // The table: guid (primary key), server_id, claim.
  static const com::database::orm::Model& Model();
};

// Whether server `serverId` still holds the role under `claim`; nullopt when the database could
// not say. Runs on the runner that owns `conn`.
std::optional<bool> StillOwner(com::database::db::Conn& conn, uint32_t guid, uint32_t serverId, int64_t claim);

// The role a row of role_in_db holds: its Data decoded (none or empty: a role with nothing stored
// yet), with guid, level, name and account taken from the columns. nullptr, with "unmarshal fail
// :<guid>" logged at warning level, when Data does not decode. Any task; touches no database.
std::unique_ptr<pb::MsgPlayerData> DecodeRoleRow(const RoleInDb& row);

// Receives each loaded role with the session that asked for it and this server's claim on the role
// (see RoleOwner); owns the message from then on. Stands for the role manager's OnLoadRoleData
// (which queues it on the manager's result queue).
using LoadResultFn = std::function<void(std::unique_ptr<pb::MsgPlayerData> data, uint32_t sessionId, int64_t claim)>;

// Installs the receiver of load results. Start-up only, before any load is posted. Without one,
// results are logged and dropped.
void SetOnLoadRoleData(LoadResultFn f);

// Writes name, level and data of a role's row, found by guid. Updates only; never inserts. With
// grants, the update and the grants' records are one transaction.
class DbSaveRole : public com::database::db::IDBTask {
 public:
  explicit DbSaveRole(RoleInDb d) : data(std::move(d)) {}
  // Reports a failure to `done` if the task is dropped before it could finish.
  ~DbSaveRole() override;
  // Write runner; may run again after a lost connection (the whole write is safe to repeat).
  void Run(com::database::db::Conn& conn) override;

  RoleInDb data;
  int64_t claim = 0;  // this server's claim on the role; 0 writes without looking at the owner
  std::vector<std::shared_ptr<game::online::Grant>> grants;  // made durable by this write
  std::function<void(bool ok)> done;                         // called once, when written or failed

 private:
  void finish(bool ok);
};

// Posts a load of `acc` for session `sessionId` to the read queue; false when the queue is full
// (or 20,000 loads wait already) or the database not open: the load is not made. On the read
// runner, the load reads the account's row, creating it with a fresh guid when the account has
// none, claims the role for this server, and hands the decoded role to the receiver; it produces no
// result when a query fails (the next login retries). Loads queued while an earlier one still waits
// run in the same task and are read together, a few statements for up to 256 accounts, so a burst
// of logins takes one slot of the read queue and a handful of round trips. Role manager's task;
// never waits.
bool QueueRoleLoad(const std::string& acc, uint32_t sessionId);

// Receives the answer to an ownership check: fresh when the cached role may be used.
using OwnerCheckFn = std::function<void(const std::string& acc, uint32_t sessionId, bool fresh)>;
void SetOnOwnerChecked(OwnerCheckFn f);

// Checks on the read runner whether this server still holds the role (guid, claim), for a cached
// role about to be used again; the answer goes to the receiver. Checks queued while an earlier one
// still waits are read with it in one query, so a burst takes one slot of the read queue. No answer
// when the database fails (the next try asks again). False when the queue is full or not open.
// Role manager's task; never waits.
bool QueueOwnerCheck(const std::string& acc, uint32_t guid, int64_t claim, uint32_t sessionId);

// The row of a role as it is now: guid, account, name, level and the encoded data; nullopt (with
// "marshal role data err:..." logged) when the data cannot be encoded. Session's loop.
std::optional<RoleInDb> RowOf(const game::online::Role& r);

}  // namespace game::logic::role
