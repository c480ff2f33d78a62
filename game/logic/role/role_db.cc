#include "game/logic/role/role_db.h"

#include <algorithm>
#include <span>
#include <unordered_map>

#include "com/database/db/batch.h"
#include "com/log/log.h"
#include "com/util/owner.h"
#include "game/logic/role/role_manager.h"
#include "game/offline_ops/applied_bus_msgs.h"
#include "game/online/role.h"
#include "game/setup/setup.h"

namespace game::logic::role {

namespace db = com::database::db;
namespace orm = com::database::orm;

std::atomic<uint32_t> LastIssuedGuid{0};

namespace {

LoadResultFn& loadResult() {
  static auto* f = new LoadResultFn;
  return *f;
}

OwnerCheckFn& ownerChecked() {
  static auto* f = new OwnerCheckFn;
  return *f;
}

// Whether a copy of a role made under `claim` is current, given the role's owner row (server and
// claim), or none when the role was never claimed: then only a copy made without a claim is.
bool claimIsCurrent(std::optional<std::pair<uint32_t, int64_t>> owner, uint32_t serverId, int64_t claim) {
  if (!owner) return claim == 0;
  return owner->first == serverId && owner->second == claim;
}

// Ownership checks of cached roles.
struct OwnerCheck {
  std::string acc;
  uint32_t guid;
  int64_t claim;
  uint32_t ses;
};

// Loads of roles by account.
struct RoleLoad {
  std::string acc;
  uint32_t ses;
};

// Largest number of guids in one query; a batch is read in pieces of at most this many.
constexpr size_t kOwnerChecksPerQuery = 256;

// Reads the owners of `checks` with one query and answers each check. Read runner.
void answerOwnerChecks(db::Conn& conn, std::span<const OwnerCheck> checks) {
  const auto args = db::PaddedInList(checks, [](const OwnerCheck& c) { return c.guid; });
  db::Rows rows;
  if (auto e = conn.Query(
          "SELECT guid, server_id, claim FROM role_owner WHERE guid IN " + db::Placeholders(args.size()), args, rows)) {
    for (const auto& c : checks) com::log::Warnf("check owner of role {} err:{}", c.guid, *e);
    return;  // no answers: the next login asks again
  }
  std::unordered_map<uint32_t, std::pair<uint32_t, int64_t>> owners;  // guid -> (server, claim)
  for (const db::Row& row : rows) {
    uint32_t guid = 0;
    std::pair<uint32_t, int64_t> owner;
    if (auto e = row.Scan(guid, owner.first, owner.second)) {
      com::log::Warnf("check owner of role {} err:{}", guid, *e);
      continue;
    }
    owners[guid] = owner;
  }
  const auto& answer = ownerChecked();
  for (const auto& c : checks) {
    auto it = owners.find(c.guid);
    bool fresh =
        claimIsCurrent(it == owners.end() ? std::nullopt : std::optional(it->second), setup::Setup.ID, c.claim);
    if (!fresh) com::log::Infof("[{}]{} was held by another server since: loaded again", c.guid, c.acc);
    if (answer) answer(c.acc, c.ses, fresh);
  }
}

// Answers a batch of checks, up to kOwnerChecksPerQuery guids per query. Read runner.
void runOwnerChecks(db::Conn& conn, std::vector<OwnerCheck>& checks) {
  for (size_t from = 0; from < checks.size(); from += kOwnerChecksPerQuery) {
    const size_t n = std::min(kOwnerChecksPerQuery, checks.size() - from);
    answerOwnerChecks(conn, std::span<const OwnerCheck>(checks).subspan(from, n));
  }
}

// Runs a batch of loads one after the other. Read runner.
void runRoleLoads(db::Conn& conn, std::vector<RoleLoad>& loads) {
  for (auto& l : loads) DbLoadRole(l.ses, std::move(l.acc)).Run(conn);
}

// At most this many loads, or checks, wait for the read runner.
constexpr size_t kMostWaiting = 20000;

db::Batch<OwnerCheck>& ownerChecks() {
  static auto* b = new db::Batch<OwnerCheck>(runOwnerChecks, db::TryRead, kMostWaiting);
  return *b;
}

db::Batch<RoleLoad>& roleLoads() {
  static auto* b = new db::Batch<RoleLoad>(runRoleLoads, db::TryRead, kMostWaiting);
  return *b;
}

// The column's text comparison ignores case and trailing spaces; accounts are compared byte for
// byte, so that "bob" never gets the row of "Bob". The first condition lets the index find the rows.
constexpr const char* kSelectByAcc = "SELECT * FROM role_in_db WHERE acc = ? AND acc = BINARY ?";

}  // namespace

uint32_t NextGuid() { return LastIssuedGuid.fetch_add(1, std::memory_order_relaxed) + 1; }

const orm::Model& RoleInDb::Model() {
  static const orm::Model m{"RoleInDb",
                            {
                                {"Guid", orm::FieldKind::Uint32, true, "", ""},
                                {"Acc", orm::FieldKind::Text, false, "idx_acc", ""},
                                {"Name", orm::FieldKind::Text, false, "", ""},
                                {"Level", orm::FieldKind::Uint32, false, "", ""},
                                {"Data", orm::FieldKind::Bytes, false, "", "blob(104857600)"},
                            }};
  return m;
}

void SetOnLoadRoleData(LoadResultFn f) { loadResult() = std::move(f); }
void SetOnOwnerChecked(OwnerCheckFn f) { ownerChecked() = std::move(f); }

const orm::Model& RoleOwner::Model() {
  static const orm::Model m{"RoleOwner",
                            {
                                {"Guid", orm::FieldKind::Uint32, true, "", ""},
                                {"ServerID", orm::FieldKind::Uint32, false, "", ""},
                                {"Claim", orm::FieldKind::Int64, false, "", ""},
                            }};
  return m;
}

std::optional<ClaimResult> ClaimRole(db::Conn& conn, uint32_t guid, uint32_t serverId) {
  ClaimResult out;
  auto fail = [&](const db::Error& e) -> std::optional<ClaimResult> {
    conn.Rollback();
    com::log::Warnf("claim role {} err:{}", guid, e);
    return std::nullopt;
  };
  if (auto e = conn.Begin()) return fail(*e);
  int64_t claim = 0;
  uint32_t server = 0;
  db::Err e = conn.QueryRow("SELECT server_id, claim FROM role_owner WHERE guid = ? FOR UPDATE", {guid}, server, claim);
  if (e && !e->NoRows()) return fail(*e);
  if (e) {
    e = conn.Exec("INSERT INTO role_owner (guid, server_id, claim) VALUES (?, ?, 1)", {guid, serverId});
    out.claim = 1;
  } else {
    out.previousServer = server;
    out.claim = claim + 1;
    e = conn.Exec("UPDATE role_owner SET server_id = ?, claim = ? WHERE guid = ?", {serverId, out.claim, guid});
  }
  if (e) return fail(*e);
  if (auto c = conn.Commit()) return fail(*c);
  return out;
}

std::optional<bool> StillOwner(db::Conn& conn, uint32_t guid, uint32_t serverId, int64_t claim) {
  int64_t now = 0;
  uint32_t server = 0;
  db::Err e = conn.QueryRow("SELECT server_id, claim FROM role_owner WHERE guid = ?", {guid}, server, now);
  if (e && e->NoRows()) return claimIsCurrent(std::nullopt, serverId, claim);
  if (e) {
    com::log::Warnf("check owner of role {} err:{}", guid, *e);
    return std::nullopt;
  }
  return claimIsCurrent(std::pair(server, now), serverId, claim);
}

std::unique_ptr<pb::MsgPlayerData> DecodeRoleRow(const RoleInDb& row) {
  auto msg = std::make_unique<pb::MsgPlayerData>();
  if (row.Data && !row.Data->empty() && !msg->ParseFromString(*row.Data)) {
    com::log::Warnf("unmarshal fail :{}", row.Guid);
    return nullptr;
  }
  msg->set_guid(row.Guid);
  msg->set_level(row.Level);
  msg->set_name(row.Name);
  msg->set_account(row.Acc);
  return msg;
}

namespace {
// Reads the account's row into `row`.
db::Err selectRoleRow(db::Conn& conn, const std::string& acc, RoleInDb& row) {
  return conn.QueryRow(kSelectByAcc, {acc, acc}, row.Guid, row.Acc, row.Name, row.Level, row.Data);
}
}  // namespace

void DbLoadRole::Run(db::Conn& conn) {
  RoleInDb row;
  db::Err err = selectRoleRow(conn, Acc, row);
  if (err && !err->NoRows()) {
    // Only an answer of "no such row" may create one: after a dropped connection or any other
    // failure the account may well have a role, and a second one would take its place.
    com::log::Warnf("load role {} err:{}", Acc, *err);
    return;
  }
  if (err) {
    com::log::Debugf("insert role for account {}", Acc);
    uint32_t g = NextGuid();
    if (auto e = conn.Exec("INSERT INTO role_in_db (guid, acc, name, level) VALUES (?, ?, ?, ?)",
                           {g, Acc, std::to_string(g), uint32_t{1}})) {
      com::log::Errorf("create role {} err:{}", Acc, *e);
      return;
    }
    if (auto e = selectRoleRow(conn, Acc, row)) {
      com::log::Warnf("load role {} err:{}", Acc, *e);
      return;
    }
  }

  auto claim = ClaimRole(conn, row.Guid, setup::Setup.ID);
  if (!claim) return;  // no result: the next login retries
  if (claim->previousServer != 0 && claim->previousServer != setup::Setup.ID) {
    // What the other server saved up to its claim's end is in the row now.
    if (auto e = selectRoleRow(conn, Acc, row)) {
      com::log::Warnf("load role {} err:{}", Acc, *e);
      return;
    }
  }

  auto msg = DecodeRoleRow(row);
  if (!msg) return;
  if (const auto& f = loadResult()) {
    f(std::move(msg), SessionId, claim->claim);
  } else {
    com::log::Errorf("no role manager: loaded role [{}]{} dropped", row.Guid, row.Acc);
    return;
  }
  com::log::Debugf("load role success [{}]{}", row.Guid, row.Acc);
}

DbSaveRole::~DbSaveRole() { finish(false); }

void DbSaveRole::finish(bool ok) {
  if (!done) return;
  auto f = std::move(done);
  done = nullptr;
  f(ok);
}

void DbSaveRole::Run(db::Conn& conn) {
  const uint64_t lossesBefore = conn.Losses();
  bool notOwner = false;
  db::Err e = offline_ops::WriteWithGrants(conn, grants, [&]() -> db::Err {
    if (claim == 0) {
      return conn.Exec("UPDATE role_in_db SET name = ?, level = ?, data = ? WHERE guid = ?",
                       {data.Name, data.Level, db::Arg::Bytes(data.Data), data.Guid});
    }
    // Only while this server still holds the role: a copy another server has claimed since is stale.
    uint64_t changed = 0;
    if (auto e = conn.Exec("UPDATE role_in_db r, role_owner o SET r.name = ?, r.level = ?, r.data = ? "
                           "WHERE r.guid = ? AND o.guid = r.guid AND o.server_id = ? AND o.claim = ?",
                           {data.Name, data.Level, db::Arg::Bytes(data.Data), data.Guid, setup::Setup.ID, claim},
                           &changed)) {
      return e;
    }
    if (changed > 0) return std::nullopt;
    // Nothing changed: the same bytes as stored, or the role is no longer ours.
    auto still = StillOwner(conn, data.Guid, setup::Setup.ID, claim);
    if (!still) return db::Error{db::Error::Kind::Sql, 0, "owner check failed"};
    if (!*still) {
      notOwner = true;
      return db::Error{db::Error::Kind::Sql, 0, "another server holds the role now"};
    }
    return std::nullopt;
  });
  if (e && notOwner) {
    com::log::Warnf("save role {} dropped: another server holds the role now", data.Guid);
    finish(false);
    return;
  }
  if (e) {
    com::log::Warnf("save role {} err:{}", data.Guid, *e);
    // A lost connection: the runner runs the whole write again.
    if (conn.Losses() == lossesBefore) finish(false);
    return;
  }
  for (auto& g : grants) g->Durable();
  finish(true);
  com::log::Debugf("save role success [{}]{}", data.Guid, data.Acc);
}

bool QueueRoleLoad(const std::string& acc, uint32_t sessionId) {
  ASSERT_ON_TASK(RoleManagerTask(), "the role manager's task");
  return roleLoads().Add(RoleLoad{acc, sessionId});
}

bool QueueOwnerCheck(const std::string& acc, uint32_t guid, int64_t claim, uint32_t sessionId) {
  ASSERT_ON_TASK(RoleManagerTask(), "the role manager's task");
  return ownerChecks().Add(OwnerCheck{acc, guid, claim, sessionId});
}

std::optional<RoleInDb> RowOf(const game::online::Role& r) {
  if (!r.Data) {
    com::log::Errorf("marshal role data err:role [{}]{} has no data", r.Guid, r.Acc);
    return std::nullopt;
  }
  std::string bytes;
  if (!r.Data->SerializeToString(&bytes)) {
    com::log::Errorf("marshal role data err:cannot encode the data of role {}", r.Guid);
    return std::nullopt;
  }
  return RoleInDb{
      .Guid = r.Guid, .Acc = r.Acc, .Name = r.Data->name(), .Level = r.Data->level(), .Data = std::move(bytes)};
}

}  // namespace game::logic::role
