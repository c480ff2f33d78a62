// Bus messages whose effect on a role is in the database: their IDs, written in the same
// transaction as the effect (a role's save, a stored event), so that a message the bus delivers
// again after a crash is recognised and not applied twice. Records are kept for a day, far
// longer than the bus keeps a message it is waiting to have finished.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "com/database/db/db.h"
#include "com/database/orm/model.h"
#include "game/online/events.h"

namespace game::offline_ops {

// One row of applied_bus_msg.
struct AppliedBusMsg {
  std::string MsgID;      // the bus message ID
  int64_t AppliedAt = 0;  // wall-clock seconds when its effect was written

  // The table: msg_id varbinary(16) (primary key), applied_at bigint (index idx_applied_at).
  static const com::database::orm::Model& Model();
};

// How long an applied message is remembered.
inline constexpr int64_t kAppliedRetentionSec = 24 * 3600;

// Records the grants on `conn` (inside the caller's transaction): each bus message ID as applied
// (a repeat of an ID already recorded is not an error), each delivered stored event's row
// deleted. Runs on the runner that owns `conn`.
com::database::db::Err RecordApplied(com::database::db::Conn& conn,
                                     const std::vector<std::shared_ptr<online::Grant>>& grants);

// Runs `body` and the recording of `grants` as one transaction on `conn`: all of it is written,
// or nothing. Without grants `body` runs alone. A failure rolls back and is returned. Runs on the
// runner that owns `conn`.
com::database::db::Err WriteWithGrants(com::database::db::Conn& conn,
                                       const std::vector<std::shared_ptr<online::Grant>>& grants,
                                       const std::function<com::database::db::Err()>& body);

// Whether the message's effect was already written; nullopt when the database could not say.
// Waits for the database: only for tasks that serve no player (a bus consumer).
std::optional<bool> WasApplied(std::string_view msgId);

// Deletes the records older than the retention. Write runner.
class PurgeAppliedBusMsgsTask : public com::database::db::IDBTask {
 public:
  void Run(com::database::db::Conn& conn) override;
};

// Grants may be taken once the database is open and the start-up steps that need it are done;
// before that a bus message that changes a role is left to the bus for later. Any task.
void SetGrantsOpen(bool open);
bool GrantsOpen();

}  // namespace game::offline_ops
