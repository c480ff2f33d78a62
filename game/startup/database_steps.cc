#include "game/startup/database_steps.h"

#include "com/database/db/db.h"
#include "com/database/orm/model.h"
#include "com/log/log.h"
#include "game/logic/role/role_db.h"
#include "game/offline_ops/applied_bus_msgs.h"
#include "game/offline_ops/offline_ops.h"
#include "game/setup/setup.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace game::startup {

namespace role = game::logic::role;

namespace db = com::database::db;
namespace orm = com::database::orm;

namespace {

DbCfgSource& source() {
  static auto* s = new DbCfgSource;
  return *s;
}

}  // namespace

void SetDbCfgSource(DbCfgSource src) { source() = std::move(src); }

std::optional<pb::MsgDBCfg> DbEndpointCfg(int64_t index) {
  const auto& src = source();
  if (!src) return std::nullopt;
  auto rec = src(index);
  if (!rec) com::log::Warnf("can not find db cfg:{}", index);
  return rec;
}

db::Dsn DsnOf(const pb::MsgDBCfg& rec, const std::string& dbName) {
  return db::Dsn{.User = rec.user(), .Password = rec.password(), .Host = rec.ip(), .Port = rec.port(), .Db = dbName};
}

db::Err MigrateSchema(orm::Session& conn) {
  if (auto e = orm::AutoMigrate(conn, role::RoleInDb::Model())) return e;
  if (auto e = orm::AutoMigrate(conn, offline_ops::OfflineOp::Model())) return e;
  if (auto e = orm::AutoMigrate(conn, offline_ops::AppliedBusMsg::Model())) return e;
  return orm::AutoMigrate(conn, role::RoleOwner::Model());
}

void OpenDatabase() {
  const auto& setup = setup::Setup;
  auto dbMsg = DbEndpointCfg(setup.DBID);
  if (!dbMsg) com::log::Panicf("can not find db cfg:{}", setup.DBID);

  const db::Dsn dsn = DsnOf(*dbMsg, setup.DBName);
  orm::DbCfg c{.Driver = "mysql",
               .Usr = dsn.User,
               .Pswd = dsn.Password,
               .Host = dsn.Host,
               .Port = dsn.Port,
               .Db = dsn.Db,
               .Charset = dsn.Charset};
  if (!orm::Init(c, 1000, 1, MigrateSchema)) com::log::Panicf("init orm error");

  // The mapper has connected with the whole port (it panics on one outside 1..65535), so the port
  // fits the queues' 16 bits here.
  if (db::Init(dsn.User, dsn.Password, dsn.Host, static_cast<uint16_t>(dsn.Port), dsn.Db)) {
    com::log::Panicf("init db err");
  }
}

GuidBlock BlockOf(uint32_t serverId) {
  // Computed in 32 bits, as guids are: the blocks of large IDs wrap.
  const uint32_t first = serverId * role::GuidBlockSize;
  return GuidBlock{first, first + role::GuidBlockSize};
}

std::optional<uint32_t> ReadMaxGuid(db::Conn& conn, uint32_t serverId, std::optional<db::Error>* err) {
  // Only this server's own block: other servers' roles in a shared table are not ours to count on.
  // A block that wraps past 2^32 is handed out from its start to 4294967295, then from 0.
  const GuidBlock b = BlockOf(serverId);
  struct Range {
    uint32_t above, upTo;
  };
  std::vector<Range> ranges;
  if (b.first < b.last) {
    ranges.push_back({b.first, b.last});
  } else {
    ranges.push_back({0, b.last});  // guid 0 is never handed out
    ranges.push_back({b.first, UINT32_MAX});
  }
  for (const Range& r : ranges) {
    uint32_t guid = 0;
    db::Err e = conn.QueryRow("SELECT guid FROM role_in_db WHERE guid > ? AND guid <= ? ORDER BY guid DESC LIMIT 1",
                              {r.above, r.upTo}, guid);
    if (!e) return guid;
    if (!e->NoRows()) {
      if (err != nullptr) *err = e;
      return std::nullopt;
    }
  }
  return b.first;
}

void LoadHighestGuid(int tries, std::chrono::milliseconds firstWait) {
  // New roles take the guids after this one: a wrong answer would hand out guids that rows
  // already have, so only "no row in the block" takes the block's start; any other failure is
  // tried again, and a database that keeps failing ends the start.
  const int kTries = std::max(tries, 1);
  auto wait = firstWait;
  for (int attempt = 1;; ++attempt) {
    std::optional<uint32_t> guid;
    std::optional<db::Error> err;
    db::RunWithPooledHandle([&](db::Conn& conn) { guid = ReadMaxGuid(conn, setup::Setup.ID, &err); });
    if (guid) {
      role::LastIssuedGuid = *guid;
      com::log::Tracef("get max guid in db:{}", *guid);
      return;
    }
    const std::string why = err ? err->Text() : std::string("the database is not open");
    if (attempt == kTries) com::log::Panicf("get max role guid err {}: giving up after {} tries", why, kTries);
    com::log::Warnf("get max role guid err {}; trying again in {}ms", why, wait.count());
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, std::chrono::milliseconds(4000));
  }
}

void StartDatabaseStep() {
  if (!source()) {
    com::log::Warnf("start step \"database\": no configuration to read \"dbcfg\" from in this build: skipped");
    return;
  }
  OpenDatabase();
}

void StartHighestGuidStep() {
  if (!db::Mgr().Ready()) {
    com::log::Warnf("start step \"highest guid\": the database is not open: skipped");
    return;
  }
  LoadHighestGuid();
  // From here on, orders and results for roles can be written: the bus handlers take them.
  offline_ops::SetGrantsOpen(true);
}

}  // namespace game::startup
