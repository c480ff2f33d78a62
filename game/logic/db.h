// The database steps of the start order: open the database named by the "dbcfg" configuration
// record, create or extend the schema, open the SQL task queues, read the highest stored guid.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "com/database/db/conn.h"
#include "com/database/orm/orm.h"
#include "pb/msg_cfg_auto.pb.h"

namespace game::logic {

// Looks up the "dbcfg" record under a database id in the current configuration; nullopt when the
// record is missing. Stands for the configuration store's lookup until that is wired here.
using DbCfgSource = std::function<std::optional<pb::MsgDBCfg>(int64_t index)>;

// Installs the lookup. Start-up only, before the database step.
void SetDbCfgSource(DbCfgSource src);

// The database endpoint of database id `index`, or nullopt: silently when there is no
// configuration yet (no lookup installed), with the warning "can not find db cfg:<index>" when the
// record is missing. Start-up task.
std::optional<pb::MsgDBCfg> cfg(int64_t index);

// Creates or extends role_in_db, then offline_op, on `conn` (see orm::AutoMigrate). Start-up task.
com::database::db::Err SyncDatabases(com::database::orm::Session& conn);

// Opens the database: endpoint from cfg(Setup.DBID), the mapper with SyncDatabases, then the SQL
// task queues on the low 16 bits of the port and Setup.DBName. Every failure logs at panic level,
// which ends start-up. Start-up task.
void initDb();

// Sets role::MaxGuidInDb from the highest stored guid, or to Setup.ID × MaxPlayerCnt (in 32 bits)
// when the query fails or the table is empty. Start-up task, after initDb.
void getMaxGuidInDb();

// Runs what follows the opening of the database: getMaxGuidInDb.
void InitAfterDBInit();

// The steps as the start order runs them. Until the configuration step installs a lookup
// (SetDbCfgSource), there is no configuration to take the endpoint from: both steps then log that
// they are skipped.
void StartDatabaseStep();
void StartHighestGuidStep();

}  // namespace game::logic
