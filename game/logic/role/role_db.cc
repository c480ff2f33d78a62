#include "game/logic/role/role_db.h"

#include <algorithm>
#include <functional>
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

// A claim on a role: this server's new claim number, and the server that held it before (0: none).
struct ClaimResult {
  int64_t claim = 0;
  uint32_t previousServer = 0;
};

// One account of a batch of loads: the sessions that asked for it, in order, and what was read.
struct AccountLoad {
  std::string acc;
  std::vector<uint32_t> sessions;
  std::optional<RoleInDb> row;  // its row, once read
  bool created = false;         // its row was inserted by this load
  ClaimResult claim;            // claim.claim stays 0 until the role is claimed
};

// Largest number of roles in one query; a batch is read in pieces of at most this many.
constexpr size_t kRolesPerQuery = 256;

// Owner rows by guid: (server, claim).
using Owners = std::unordered_map<uint32_t, std::pair<uint32_t, int64_t>>;

// Reads into `out` the owner rows of the guids in `ids` (an IN list), locking them until the
// transaction ends when `lock` is set. A row that does not scan goes to `badRow`, which says
// whether to go on without it; when it does not, its error is returned. Read runner.
db::Err readOwners(db::Conn& conn, std::span<const db::Arg> ids, bool lock, Owners& out,
                   const std::function<bool(uint32_t guid, const db::Error&)>& badRow) {
  db::Rows rows;
  if (auto e = conn.Query("SELECT guid, server_id, claim FROM role_owner WHERE guid IN " +
                              db::Placeholders(ids.size()) + (lock ? " FOR UPDATE" : ""),
                          ids, rows)) {
    return e;
  }
  for (const db::Row& row : rows) {
    uint32_t guid = 0;
    std::pair<uint32_t, int64_t> owner;
    if (auto e = row.Scan(guid, owner.first, owner.second)) {
      if (badRow(guid, *e)) continue;
      return e;
    }
    out[guid] = owner;
  }
  return std::nullopt;
}

// Reads the owners of `checks` with one query and answers each check. Read runner.
void answerOwnerChecks(db::Conn& conn, std::span<const OwnerCheck> checks) {
  Owners owners;
  const auto ids = db::PaddedInList(checks, [](const OwnerCheck& c) { return c.guid; });
  if (auto e = readOwners(conn, ids, false, owners, [](uint32_t guid, const db::Error& bad) {
        com::log::Warnf("check owner of role {} err:{}", guid, bad);
        return true;  // the other rows still answer their checks
      })) {
    for (const auto& c : checks) com::log::Warnf("check owner of role {} err:{}", c.guid, *e);
    return;  // no answers: the next login asks again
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

// Answers a batch of checks, up to kRolesPerQuery guids per query. Read runner.
void runOwnerChecks(db::Conn& conn, std::vector<OwnerCheck>& checks) {
  for (size_t from = 0; from < checks.size(); from += kRolesPerQuery) {
    const size_t n = std::min(kRolesPerQuery, checks.size() - from);
    answerOwnerChecks(conn, std::span<const OwnerCheck>(checks).subspan(from, n));
  }
}

// Reads the rows of `accs` (at most kRolesPerQuery) with one query. The column's text comparison
// ignores case and trailing spaces, so the query may return the rows of other accounts too: a row
// is an account's only when the two are equal byte for byte, so that "bob" never gets the row of
// "Bob". Of an account's rows, the one with the lowest guid is its role.
db::Err readRows(db::Conn& conn, std::span<AccountLoad* const> accs) {
  std::unordered_map<std::string_view, AccountLoad*> byAcc;
  for (AccountLoad* a : accs) {
    a->row.reset();
    byAcc.emplace(a->acc, a);
  }
  const auto args = db::PaddedInList(accs, [](const AccountLoad* a) { return db::Arg(a->acc); });
  db::Rows rows;
  if (auto e = conn.Query("SELECT * FROM role_in_db WHERE acc IN " + db::Placeholders(args.size()), args, rows)) {
    return e;
  }
  for (const db::Row& r : rows) {
    RoleInDb row;
    if (auto e = r.Scan(row.Guid, row.Acc, row.Name, row.Level, row.Data)) return e;
    auto it = byAcc.find(row.Acc);
    if (it == byAcc.end()) continue;
    auto& mine = it->second->row;
    if (!mine || row.Guid < mine->Guid) mine = std::move(row);
  }
  return std::nullopt;
}

// Inserts a fresh role, with a guid of its own, for each of `accs`. An account whose insert failed
// is logged and keeps no row; when a multi-row insert fails for another cause than a lost
// connection, its accounts are tried again one at a time, so that one bad row fails only itself.
void insertRoles(db::Conn& conn, std::span<AccountLoad* const> accs) {
  bool lost = false;
  db::ForEachPowerOfTwoPiece(accs.size(), [&](size_t from, size_t count) {
    auto piece = accs.subspan(from, count);
    if (lost) {
      for (AccountLoad* a : piece) com::log::Errorf("create role {} err:{}", a->acc, "connection lost");
      return;
    }
    std::vector<std::string> names;
    names.reserve(count);  // the args refer to the names
    std::vector<db::Arg> args;
    args.reserve(4 * count);
    for (AccountLoad* a : piece) {
      com::log::Debugf("insert role for account {}", a->acc);
      const uint32_t guid = NextGuid();
      names.push_back(std::to_string(guid));
      args.insert(args.end(), {guid, db::Arg(a->acc), db::Arg(names.back()), uint32_t{1}});
    }
    const uint64_t lossesBefore = conn.Losses();
    auto e =
        conn.Exec("INSERT INTO role_in_db (guid, acc, name, level) VALUES " + db::RowsOf("(?, ?, ?, ?)", count), args);
    if (!e) {
      for (AccountLoad* a : piece) a->created = true;
      return;
    }
    lost = conn.Losses() != lossesBefore;
    if (count > 1 && !lost) {
      for (AccountLoad* a : piece) insertRoles(conn, std::span<AccountLoad* const>(&a, 1));
      return;
    }
    for (AccountLoad* a : piece) com::log::Errorf("create role {} err:{}", a->acc, *e);
  });
}

// Claims the roles of `accs` (at most kRolesPerQuery, each with its row) for this server in one
// transaction: each claim number goes up by one, and each account learns its new claim and the
// server that held the role before. False, with the failure logged and nothing claimed, when the
// transaction failed.
bool claimAll(db::Conn& conn, std::span<AccountLoad* const> accs, db::Err& failure) {
  auto fail = [&](db::Error e) {
    conn.Rollback();
    failure = std::move(e);
    for (AccountLoad* a : accs) a->claim = {};
    return false;
  };
  if (auto e = conn.Begin()) return fail(*e);
  Owners owners;
  const auto ids = db::PaddedInList(accs, [](const AccountLoad* a) { return db::Arg(a->row->Guid); });
  if (auto e = readOwners(conn, ids, true, owners, [](uint32_t, const db::Error&) { return false; })) return fail(*e);
  for (AccountLoad* a : accs) {
    auto it = owners.find(a->row->Guid);
    if (it == owners.end()) {
      a->claim = ClaimResult{1, 0};
    } else if (it->second.first == setup::Setup.ID) {
      // Ours already: the number stays, so that two loads of one role in flight at once (a login
      // retried while the database was slow) hand out the same claim, and the copy the player
      // gets, whichever it is, keeps its saves.
      a->claim = ClaimResult{it->second.second, setup::Setup.ID};
    } else {
      a->claim = ClaimResult{it->second.second + 1, it->second.first};
    }
  }
  // The rows are locked until the commit, so the numbers computed here are what the rows hold.
  db::Err err;
  db::ForEachPowerOfTwoPiece(accs.size(), [&](size_t from, size_t count) {
    if (err) return;
    std::vector<db::Arg> args;
    args.reserve(3 * count);
    for (AccountLoad* a : accs.subspan(from, count)) {
      args.insert(args.end(), {a->row->Guid, setup::Setup.ID, a->claim.claim});
    }
    err = conn.Exec("INSERT INTO role_owner (guid, server_id, claim) VALUES " + db::RowsOf("(?, ?, ?)", count) +
                        " ON DUPLICATE KEY UPDATE server_id = VALUES(server_id), claim = VALUES(claim)",
                    args);
  });
  if (err) return fail(*err);
  if (auto e = conn.Commit()) return fail(*e);
  return true;
}

// Claims the roles of `accs`; when the transaction of several fails for another cause than a lost
// connection (a deadlock with another server's claim, say), each role is claimed on its own. An
// account whose claim failed is logged and keeps claim 0.
void claimRoles(db::Conn& conn, std::span<AccountLoad* const> accs) {
  if (accs.empty()) return;
  const uint64_t lossesBefore = conn.Losses();
  db::Err failure;
  if (claimAll(conn, accs, failure)) return;
  if (accs.size() > 1 && conn.Losses() == lossesBefore) {
    for (AccountLoad* a : accs) claimRoles(conn, std::span<AccountLoad* const>(&a, 1));
    return;
  }
  for (AccountLoad* a : accs) com::log::Warnf("claim role {} err:{}", a->row->Guid, *failure);
}

// Loads the accounts of one piece of a batch (at most kRolesPerQuery) with a few statements for the
// whole piece: read the rows, insert those missing, claim them all, and read again the roles another
// server held until now (what it saved up to its claim's end is in the row now). An account produces
// no result when a step fails for it; the next login retries.
void loadAccounts(db::Conn& conn, std::span<AccountLoad* const> accs) {
  if (auto e = readRows(conn, accs)) {
    // Only an answer of "no such row" may create one: after a dropped connection or any other
    // failure the account may well have a role, and a second one would take its place.
    for (AccountLoad* a : accs) com::log::Warnf("load role {} err:{}", a->acc, *e);
    return;
  }
  std::vector<AccountLoad*> missing;
  for (AccountLoad* a : accs) {
    if (!a->row) missing.push_back(a);
  }
  if (!missing.empty()) {
    insertRoles(conn, missing);
    std::erase_if(missing, [](const AccountLoad* a) { return !a->created; });
    if (!missing.empty()) {
      if (auto e = readRows(conn, missing)) {
        for (AccountLoad* a : missing) com::log::Warnf("load role {} err:{}", a->acc, *e);
      }
      for (AccountLoad* a : missing) {
        if (!a->row) com::log::Warnf("load role {} err:{}", a->acc, "no row after its insert");
      }
    }
  }

  std::vector<AccountLoad*> found;
  for (AccountLoad* a : accs) {
    if (a->row) found.push_back(a);
  }
  claimRoles(conn, found);
  std::vector<AccountLoad*> heldElsewhere;
  for (AccountLoad* a : found) {
    const uint32_t before = a->claim.previousServer;
    if (a->claim.claim != 0 && before != 0 && before != setup::Setup.ID) heldElsewhere.push_back(a);
  }
  if (!heldElsewhere.empty()) {
    if (auto e = readRows(conn, heldElsewhere)) {
      for (AccountLoad* a : heldElsewhere) com::log::Warnf("load role {} err:{}", a->acc, *e);
    }
  }

  const auto& deliver = loadResult();
  for (AccountLoad* a : found) {
    if (a->claim.claim == 0 || !a->row) continue;
    for (uint32_t ses : a->sessions) {
      auto msg = DecodeRoleRow(*a->row);
      if (!msg) break;
      if (!deliver) {
        com::log::Errorf("no role manager: loaded role [{}]{} dropped", a->row->Guid, a->row->Acc);
        break;
      }
      deliver(std::move(msg), ses, a->claim.claim);
      com::log::Debugf("load role success [{}]{}", a->row->Guid, a->row->Acc);
    }
  }
}

// Runs a batch of loads: the loads of one account are made together (one row, one claim, a result
// for each session that asked), the accounts in pieces of kRolesPerQuery. Read runner.
void runRoleLoads(db::Conn& conn, std::vector<RoleLoad>& loads) {
  std::vector<AccountLoad> accounts;
  std::unordered_map<std::string, size_t> index;
  for (auto& l : loads) {
    auto [it, fresh] = index.try_emplace(l.acc, accounts.size());
    if (fresh) {
      accounts.emplace_back();
      accounts.back().acc = std::move(l.acc);
    }
    accounts[it->second].sessions.push_back(l.ses);
  }
  std::vector<AccountLoad*> all;
  all.reserve(accounts.size());
  for (auto& a : accounts) all.push_back(&a);
  for (size_t from = 0; from < all.size(); from += kRolesPerQuery) {
    loadAccounts(conn, std::span<AccountLoad* const>(all).subspan(from, std::min(kRolesPerQuery, all.size() - from)));
  }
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
