#include "game/offline_ops/offline_ops.h"

#include <uuid/uuid.h>

#include <chrono>
#include <future>

#include "com/log/log.h"
#include "com/util/owner.h"
#include "com/util/stack.h"
#include "game/offline_ops/applied_bus_msgs.h"
#include "pb/msg_fight.pb.h"
#include "pb/msg_server.pb.h"

namespace game::offline_ops {

namespace db = com::database::db;
namespace orm = com::database::orm;

namespace {

DeliverFn& deliverFn() {
  static auto* f = new DeliverFn;
  return *f;
}

// Statements bind at most this many UIDs each.
constexpr size_t kDeleteChunk = 500;

}  // namespace

const orm::Model& OfflineOp::Model() {
  static const orm::Model m{"OfflineOp",
                            {
                                {"UID", orm::FieldKind::Text, true, "", ""},
                                {"Role", orm::FieldKind::Uint32, false, "idx_guid", ""},
                                {"Type", orm::FieldKind::Uint32, false, "", ""},
                                {"Data", orm::FieldKind::Bytes, false, "", "blob(1048576)"},
                            }};
  return m;
}

int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void SetDeliver(DeliverFn f) { deliverFn() = std::move(f); }

std::unique_ptr<google::protobuf::Message> NewEventData(uint32_t type) {
  switch (type) {
    case online::GMOrder:
      return std::make_unique<pb::MsgGMTask>();
    case online::BattleFinish:
      return std::make_unique<pb::MsgBattleFinishData>();
    default:
      return nullptr;
  }
}

std::array<uint8_t, 16> NewUUID() {
  std::array<uint8_t, 16> id{};
  uuid_generate_random(id.data());
  return id;
}

std::string UUIDText(const std::array<uint8_t, 16>& id) {
  char text[37];
  uuid_unparse_lower(id.data(), text);
  return std::string(text, 36);
}

void SaveOfflineOpTask::Run(db::Conn& conn) {
  std::optional<std::string> bytes;
  if (Data) {
    bytes.emplace();
    if (!Data->SerializeToString(&*bytes)) {
      com::log::Warnf("save offline op {} err:cannot encode {}", RoleGuid, Data->GetTypeName());
      return;
    }
  }
  std::vector<std::shared_ptr<online::Grant>> grants;
  if (grant) grants.push_back(grant);
  const uint64_t lossesBefore = conn.Losses();
  db::Err e = WriteWithGrants(conn, grants, [&] {
    return conn.Exec("INSERT INTO offline_op VALUES (?, ?, ?, ?)",
                     {UUIDText(Uid), RoleGuid, Type, db::Arg::Bytes(bytes)});
  });
  // A write run again after its answer was lost finds its own row: it is stored.
  constexpr unsigned kDuplicateKey = 1062;
  if (e && e->Code == kDuplicateKey && conn.Losses() == lossesBefore && ranBefore_) e.reset();
  ranBefore_ = true;
  if (e) {
    com::log::Warnf("save offline op {} err:{}", RoleGuid, *e);
    if (grant && conn.Losses() == lossesBefore) grant->Failed();
    return;
  }
  if (grant) grant->Durable();
}

void DeleteOfflineOpsTask::Run(db::Conn& conn) {
  for (size_t from = 0; from < ids.size(); from += kDeleteChunk) {
    size_t n = std::min(kDeleteChunk, ids.size() - from);
    std::vector<db::Arg> args(ids.begin() + long(from), ids.begin() + long(from + n));
    if (auto e = conn.Exec("DELETE FROM offline_op WHERE uid IN " + db::Placeholders(n), args)) {
      com::log::Warnf("del offline op err:{}", *e);
      return;
    }
  }
}

void DeliveryTracker::Begin() {
  std::lock_guard lk(mu_);
  ++running_;
}

void DeliveryTracker::End() {
  std::lock_guard lk(mu_);
  if (--running_ == 0) zero_.notify_all();
}

void DeliveryTracker::Wait() {
  std::unique_lock lk(mu_);
  zero_.wait(lk, [&] { return running_ == 0; });
}

void DeliverRows(const db::Rows& rows, uint32_t roleGuid, uint32_t sessionId, std::vector<std::string>& delivered) {
  const DeliverFn& deliver = deliverFn();
  for (const db::Row& row : rows) {
    OfflineOp op;
    if (auto e = row.Scan(op.UID, op.Role, op.Type, op.Data)) {
      com::log::Warnf("load offline op scan err:{}", *e);
      continue;
    }
    online::Event evt;
    evt.Type = static_cast<online::GameEvent>(op.Type);
    // NULL means the event had no data; an empty value is a message whose fields all have their
    // default values, and its handler still gets a message.
    if (op.Data) {
      if (auto msg = NewEventData(op.Type)) {
        if (!msg->ParseFromString(*op.Data)) {
          com::log::Warnf("load offline op unmarshal err:cannot parse {} of offline op {}", msg->GetTypeName(), op.UID);
          continue;
        }
        evt.Data = std::move(msg);
      }
    }
    // The events that change a role leave the store with the role's save that holds their effect
    // (the save deletes the row in its transaction); a crash in between delivers them again.
    const bool leavesWithSave = evt.Type == online::GMOrder || evt.Type == online::BattleFinish;
    if (leavesWithSave) evt.grant = online::Grant::ForStoredOp(op.UID);
    Delivery d = deliver ? deliver(sessionId, std::move(evt)) : Delivery::NoSession;
    if (d == Delivery::NoSession) break;
    if (d == Delivery::Refused) {
      // The row stays, and so do the later ones, to keep their order for the next login.
      com::log::Warnf("offline op {} of role {} not taken by session {}: kept for a later login", op.UID, roleGuid,
                      sessionId);
      break;
    }
    if (!leavesWithSave) delivered.push_back(std::move(op.UID));
  }
}

namespace {

// Delivers one role's rows, and posts the delete of what was delivered, on a task of its own: the
// read runner goes on at once and never waits for room in the write queue.
void deliverInBackground(std::shared_ptr<db::Rows> rows, uint32_t guid, uint32_t ses,
                         const std::shared_ptr<DeliveryTracker>& tracker) {
  if (tracker) tracker->Begin();
  std::thread([rows = std::move(rows), guid, ses, tracker] {
    std::vector<std::string> delivered;
    try {
      DeliverRows(*rows, guid, ses, delivered);
    } catch (...) {
      com::log::Errorf("offline op delivery of role {} failed", guid);
      com::util::LogStack();
    }
    if (!delivered.empty()) db::Write(std::make_unique<DeleteOfflineOpsTask>(std::move(delivered)));
    if (tracker) tracker->End();
  }).detach();
}

// Roles per query.
constexpr size_t kRolesPerQuery = 256;

// Reads the rows of `roles` (role guid -> session) with one query and delivers each role's.
void loadAndDeliver(db::Conn& conn, const std::vector<std::pair<uint32_t, uint32_t>>& roles,
                    const std::shared_ptr<DeliveryTracker>& tracker) {
  const auto args = db::PaddedInList(std::span<const std::pair<uint32_t, uint32_t>>(roles),
                                     [](const std::pair<uint32_t, uint32_t>& r) { return r.first; });
  db::Rows rows;
  if (auto e = conn.Query("SELECT * FROM offline_op WHERE role IN " + db::Placeholders(args.size()), args, rows)) {
    for (const auto& [guid, ses] : roles) com::log::Warnf("load offline op {} err:{}", guid, *e);
    return;
  }
  if (rows.empty()) return;  // a delete of nothing changes nothing
  // Each role's rows, in the order read.
  std::unordered_map<uint32_t, std::shared_ptr<db::Rows>> byRole;
  for (db::Row& row : rows) {
    uint32_t guid = 0;
    if (row.Columns() < 2 || ScanCell(row.At(1), guid)) continue;  // DeliverRows reports a bad row
    auto& mine = byRole[guid];
    if (!mine) mine = std::make_shared<db::Rows>();
    mine->push_back(std::move(row));
  }
  for (const auto& [guid, ses] : roles) {
    if (auto it = byRole.find(guid); it != byRole.end()) deliverInBackground(it->second, guid, ses, tracker);
  }
}

}  // namespace

void LoadOfflineOps(db::Conn& conn, const std::vector<OfflineOpsLoad>& loads,
                    const std::shared_ptr<DeliveryTracker>& tracker) {
  // A role asked for twice goes to its newest session, once.
  std::vector<std::pair<uint32_t, uint32_t>> roles;
  std::unordered_map<uint32_t, size_t> at;
  for (const auto& l : loads) {
    auto [it, added] = at.emplace(l.roleGuid, roles.size());
    if (added) {
      roles.emplace_back(l.roleGuid, l.sessionId);
    } else {
      roles[it->second].second = l.sessionId;
    }
  }
  for (size_t from = 0; from < roles.size(); from += kRolesPerQuery) {
    const size_t to = std::min(roles.size(), from + kRolesPerQuery);
    loadAndDeliver(conn, {roles.begin() + long(from), roles.begin() + long(to)}, tracker);
  }
}

OfflineOpMgr::OfflineOpMgr(Clock now)
    : now_(now ? std::move(now) : Clock(WallSeconds)),
      loads_([tracker = deliveries_](db::Conn& conn,
                                     std::vector<OfflineOpsLoad>& loads) { LoadOfflineOps(conn, loads, tracker); },
             [](std::unique_ptr<db::IDBTask> t) {
               db::Read(std::move(t));  // may wait while the read queue is full: this task serves no player
               return true;
             },
             kMostLoadsWaiting) {
  task_ = std::thread([this] { run(); });
}

OfflineOpMgr::~OfflineOpMgr() {
  ops_.close();
  if (task_.joinable()) task_.join();
  deliveries_->Wait();
}

void OfflineOpMgr::PostOfflineEvent(online::Event evt, uint32_t roleGuid) {
  OfflineOpRequest p;
  p.kind = Add;
  p.evt = std::move(evt);
  p.roleGuid = roleGuid;
  ops_.push(std::move(p));
}

void OfflineOpMgr::Load(uint32_t roleGuid, uint32_t sessionId) {
  OfflineOpRequest p;
  p.kind = OfflineOpKind::Load;
  p.roleGuid = roleGuid;
  p.sessionId = sessionId;
  ops_.push(std::move(p));
}

void OfflineOpMgr::Flush() {
  ASSERT_NOT_ON_TASK(this, "the offline-operation manager's task (it would wait for itself)");
  std::promise<void> done;
  OfflineOpRequest p;
  p.kind = OfflineOpKind::Flush;
  p.handled = [&done] { done.set_value(); };
  if (ops_.push(std::move(p))) done.get_future().wait();
}

void OfflineOpMgr::WaitDeliveries() { deliveries_->Wait(); }

void OfflineOpMgr::run() {
  com::util::TaskScope task(this);
  while (auto p = ops_.pop()) {
    try {
      switch (p->kind) {
        case Add:
          onAdd(*p);
          break;
        case OfflineOpKind::Load:
          onLoad(*p);
          break;
        case OfflineOpKind::Flush:
          break;
      }
    } catch (...) {
      com::log::Errorf("offline op manager: request failed");
      com::util::LogStack();
    }
    if (p->handled) p->handled();
  }
}

void OfflineOpMgr::onAdd(OfflineOpRequest& p) {
  ASSERT_ON_TASK(this, "the offline-operation manager's task");
  auto t = std::make_unique<SaveOfflineOpTask>();
  t->RoleGuid = p.roleGuid;
  t->Uid = NewUUID();
  t->Type = static_cast<uint32_t>(p.evt.Type);
  t->Data = std::move(p.evt.Data);
  t->grant = std::move(p.evt.grant);
  // May wait while the write queue is full: this task serves no player.
  db::Write(std::move(t));
}

void OfflineOpMgr::onLoad(OfflineOpRequest& p) {
  ASSERT_ON_TASK(this, "the offline-operation manager's task");
  int64_t now = now_();
  if (now - lastPruneAt_ >= LoadCooldownSec) {
    std::erase_if(lastLoadAt_, [now](const auto& e) { return now - e.second >= LoadCooldownSec; });
    lastPruneAt_ = now;
  }
  if (auto it = lastLoadAt_.find(p.roleGuid); it != lastLoadAt_.end() && now - it->second < LoadCooldownSec) return;
  lastLoadAt_[p.roleGuid] = now;
  remembered_.store(lastLoadAt_.size());
  if (!loads_.Add(OfflineOpsLoad{p.roleGuid, p.sessionId})) {
    com::log::Warnf("load offline op {} not queued: {} loads wait already", p.roleGuid, kMostLoadsWaiting);
  }
}

OfflineOpMgr& OfflineOpManager() {
  // Never destroyed: other tasks may post to it while the process exits.
  static OfflineOpMgr* mgr = new OfflineOpMgr;
  return *mgr;
}

}  // namespace game::offline_ops
