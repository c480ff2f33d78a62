#include "game/logic/role/role_db.h"

#include "com/log/log.h"
#include "game/types/offlineop/applied_msgs.h"
#include "game/types/role.h"

namespace game::logic::role {

namespace db = com::database::db;
namespace orm = com::database::orm;

std::atomic<uint32_t> MaxGuidInDb{0};

namespace {

LoadResultFn& loadResult() {
  static auto* f = new LoadResultFn;
  return *f;
}

constexpr const char* kSelectByAcc = "SELECT * FROM role_in_db WHERE acc = ?";

}  // namespace

uint32_t GenGuid() { return MaxGuidInDb.fetch_add(1, std::memory_order_relaxed) + 1; }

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

void DbLoadRole::Run(db::Conn& conn) {
  RoleInDb row;
  db::Err err = conn.QueryRow(kSelectByAcc, {Acc}, row.Guid, row.Acc, row.Name, row.Level, row.Data);
  if (err && !err->NoRows()) {
    // Only an answer of "no such row" may create one: after a dropped connection or any other
    // failure the account may well have a role, and a second one would take its place.
    com::log::Warnf("load role {} err:{}", Acc, *err);
    return;
  }
  if (err) {
    com::log::Debugf("insert role for account {}", Acc);
    uint32_t g = GenGuid();
    if (auto e = conn.Exec("INSERT INTO role_in_db (guid, acc, name, level) VALUES (?, ?, ?, ?)",
                           {g, Acc, std::to_string(g), uint32_t{1}})) {
      com::log::Errorf("create role {} err:{}", Acc, *e);
      return;
    }
    if (auto e = conn.QueryRow(kSelectByAcc, {Acc}, row.Guid, row.Acc, row.Name, row.Level, row.Data)) {
      com::log::Warnf("load role {} err:{}", Acc, *e);
      return;
    }
  }

  auto msg = std::make_unique<pb::MsgPlayerData>();
  if (row.Data && !row.Data->empty() && !msg->ParseFromString(*row.Data)) {
    com::log::Warnf("unmarshal fail :{}", row.Guid);
    return;
  }
  msg->set_guid(row.Guid);
  msg->set_level(row.Level);
  msg->set_name(row.Name);
  msg->set_account(row.Acc);

  if (const auto& f = loadResult()) {
    f(std::move(msg), RoleSesId);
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
  db::Err e = types::offlineop::WriteWithGrants(conn, grants, [&] {
    return conn.Exec("UPDATE role_in_db SET name = ?, level = ?, data = ? WHERE guid = ?",
                     {data.Name, data.Level, db::Arg::Bytes(data.Data), data.Guid});
  });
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

bool dbLoadRole(const std::string& acc, uint32_t roleSesId) {
  return db::TryRead(std::make_unique<DbLoadRole>(roleSesId, acc));
}

std::optional<RoleInDb> RowOf(const game::types::Role& r) {
  if (!r.Data) {
    com::log::Errorf("marshal role data err:role [{}]{} has no data", r.Guid, r.Acc);
    return std::nullopt;
  }
  std::string bytes;
  if (!r.Data->SerializeToString(&bytes)) {
    com::log::Errorf("marshal role data err:cannot encode the data of role {}", r.Guid);
    return std::nullopt;
  }
  return RoleInDb{.Guid = r.Guid, .Acc = r.Acc, .Name = r.Data->name(), .Level = r.Data->level(), .Data = std::move(bytes)};
}

}  // namespace game::logic::role
