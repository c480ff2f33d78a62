/*
 * Opens the game's database in two start-up steps that depend on one installed configuration
 * lookup. The first step resolves the endpoint through that lookup, opens the ORM mapper, which
 * gets the schema migration as a callback, and then the SQL layer. The second reads the highest
 * stored guid through the SQL layer, so it has to come after the first. A step whose precondition
 * is not met logs a warning and returns, while a failure once opening has begun goes to Panicf.
 */
#include "game/logic/db.h"

#include "com/database/db/db.h"
#include "com/database/orm/model.h"
#include "com/log/log.h"
#include "game/logic/role/role_db.h"
#include "game/setup/setup.h"
#include "game/types/offlineop/offline_op.h"

namespace game::logic {

namespace db = com::database::db;
namespace orm = com::database::orm;

namespace {

DbCfgSource& source() {
  // Allocated once and not deleted, so the lookup stays usable while other statics are destroyed
  // at exit.
  static auto* s = new DbCfgSource;
  return *s;
}

}  // namespace

void SetDbCfgSource(DbCfgSource src) { source() = std::move(src); }

std::optional<pb::MsgDBCfg> cfg(int64_t index) {
  const auto& src = source();
  if (!src) return std::nullopt;
  auto rec = src(index);
  if (!rec) com::log::Warnf("can not find db cfg:{}", index);
  return rec;
}

db::Err SyncDatabases(orm::Session& conn) {
  // An Err tests true on failure: a failed first migration returns before offline_op is touched.
  if (auto e = orm::AutoMigrate(conn, role::RoleInDb::Model())) return e;
  return orm::AutoMigrate(conn, types::offlineop::OfflineOp::Model());
}

void initDb() {
  const auto& setup = setup::Setup;
  auto dbMsg = cfg(setup.DBID);
  if (!dbMsg) com::log::Panicf("can not find db cfg:{}", setup.DBID);

  orm::DbCfg c{.Driver = "mysql",
               .Usr = dbMsg->user(),
               .Pswd = dbMsg->password(),
               .Host = dbMsg->ip(),
               .Port = dbMsg->port(),
               .Db = setup.DBName,
               .Charset = "utf8"};
  if (!orm::Init(c, 1000, 1, SyncDatabases)) com::log::Panicf("init orm error");

  // The test is the reverse of orm::Init above: this call returns an error, so a true result means
  // failure.
  if (db::Init(dbMsg->user(), dbMsg->password(), dbMsg->ip(), static_cast<uint16_t>(dbMsg->port()), setup.DBName)) {
    com::log::Panicf("init db err");
  }
}

void getMaxGuidInDb() {
  db::SyncExe([](db::Conn& conn) {
    uint32_t guid = 0;
    if (auto e = conn.QueryRow("SELECT guid FROM role_in_db ORDER BY guid DESC LIMIT 1", {}, guid)) {
      com::log::Infof("get max role guid err {}", *e);
      guid = setup::Setup.ID * role::MaxPlayerCnt;  // unsigned 32-bit: wraps for large IDs
    }
    role::MaxGuidInDb = guid;
    com::log::Tracef("get max guid in db:{}", guid);
  });
}

void InitAfterDBInit() { getMaxGuidInDb(); }

void StartDatabaseStep() {
  if (!source()) {
    com::log::Warnf("start step \"database\": no configuration to read \"dbcfg\" from in this build: skipped");
    return;
  }
  initDb();
}

void StartHighestGuidStep() {
  if (!db::Mgr().Ready()) {
    com::log::Warnf("start step \"highest guid\": the database is not open: skipped");
    return;
  }
  InitAfterDBInit();
}

}  // namespace game::logic
