/*
 * Ties a grant's effect to the record that it happened. WriteWithGrants runs the caller's write
 * and then RecordApplied in one transaction, which inserts message IDs and deletes delivered
 * offline_op rows. WasApplied later looks an ID up through a pooled handle, and the purge task
 * drops IDs by age. A process-wide flag, closed at start, says whether grants may be taken.
 */
#include "game/offline_ops/applied_bus_msgs.h"

#include <atomic>
#include <chrono>

#include "com/log/log.h"
#include "game/offline_ops/offline_ops.h"

namespace game::offline_ops {

namespace db = com::database::db;
namespace orm = com::database::orm;

namespace {

std::atomic<bool> grantsOpen{false};

}  // namespace

const orm::Model& AppliedBusMsg::Model() {
  static const orm::Model m{"AppliedBusMsg",
                            {
                                {"MsgID", orm::FieldKind::Text, true, "", "varbinary(16)"},
                                {"AppliedAt", orm::FieldKind::Int64, false, "idx_applied_at", ""},
                            }};
  return m;
}

db::Err RecordApplied(db::Conn& conn, const std::vector<std::shared_ptr<online::Grant>>& grants) {
  const int64_t now = WallSeconds();
  for (const auto& g : grants) {
    if (!g) continue;
    if (!g->BusMsgId.empty()) {
      // IGNORE: a write retried after a lost answer finds its own record.
      if (auto e = conn.Exec("INSERT IGNORE INTO applied_bus_msg (msg_id, applied_at) VALUES (?, ?)",
                             {db::Arg::Bytes(g->BusMsgId), now})) {
        return e;
      }
    }
    // Independent of the check above: a grant carrying both IDs gets both statements.
    if (!g->StoredOpUid.empty()) {
      if (auto e = conn.Exec("DELETE FROM offline_op WHERE uid = ?", {g->StoredOpUid})) return e;
    }
  }
  return std::nullopt;
}

db::Err WriteWithGrants(db::Conn& conn, const std::vector<std::shared_ptr<online::Grant>>& grants,
                        const std::function<db::Err()>& body) {
  if (grants.empty()) return body();
  if (auto e = conn.Begin()) return e;
  db::Err err = body();
  // Skipped when the body failed; a failed commit also reaches the rollback below.
  if (!err) err = RecordApplied(conn, grants);
  if (!err) err = conn.Commit();
  if (err) conn.Rollback();
  return err;
}

std::optional<bool> WasApplied(std::string_view msgId) {
  std::optional<bool> out;
  db::RunWithPooledHandle([&](db::Conn& conn) {
    int64_t at = 0;
    auto e = conn.QueryRow("SELECT applied_at FROM applied_bus_msg WHERE msg_id = ?", {db::Arg::Bytes(msgId)}, at);
    if (!e) {
      out = true;
    } else if (e->NoRows()) {
      // No row is a definite "not applied"; other errors leave `out` empty, so callers can tell
      // the two apart.
      out = false;
    } else {
      com::log::Warnf("check applied bus msg {} err:{}", msgId, *e);
    }
  });
  return out;
}

void PurgeAppliedBusMsgsTask::Run(db::Conn& conn) {
  uint64_t gone = 0;
  // At wall second 1,000,000 the cutoff is 913,600: a row stamped 913,599 goes, one stamped
  // 913,600 stays.
  if (auto e = conn.Exec("DELETE FROM applied_bus_msg WHERE applied_at < ?", {WallSeconds() - kAppliedRetentionSec},
                         &gone)) {
    com::log::Warnf("purge applied bus msgs err:{}", *e);
    return;
  }
  if (gone > 0) com::log::Debugf("purged {} applied bus msg records", gone);
}

// Release pairs with the acquire in GrantsOpen: a thread that reads true also sees what was
// written before opening.
void SetGrantsOpen(bool open) { grantsOpen.store(open, std::memory_order_release); }
bool GrantsOpen() { return grantsOpen.load(std::memory_order_acquire); }

}  // namespace game::offline_ops
