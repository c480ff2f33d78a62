// The database steps of the start order: open the database named by the "dbcfg" configuration
// record, create or extend the schema, open the SQL task queues, read the highest stored guid.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "com/database/db/conn.h"
#include "com/database/orm/orm.h"
#include "pb/msg_cfg_auto.pb.h"

namespace game::startup {

// Looks up the "dbcfg" record under a database id in the current configuration; nullopt when the
// record is missing. Stands for the configuration store's lookup until that is wired here.
using DbCfgSource = std::function<std::optional<pb::MsgDBCfg>(int64_t index)>;

// Installs the lookup. Start-up only, before the database step.
void SetDbCfgSource(DbCfgSource src);

// The database endpoint of database id `index`, or nullopt: silently when there is no
// configuration yet (no lookup installed), with the warning "can not find db cfg:<index>" when the
// record is missing. Start-up task.
std::optional<pb::MsgDBCfg> DbEndpointCfg(int64_t index);

// The connection settings of a "dbcfg" record for database `dbName` (character set utf8). The
// port is kept whole: one outside 1..65535 is refused when connecting. Any task.
com::database::db::Dsn DsnOf(const pb::MsgDBCfg& rec, const std::string& dbName);

// Creates or extends role_in_db, then offline_op, applied_bus_msg and role_owner, on `conn` (see
// orm::AutoMigrate). Start-up task.
com::database::db::Err MigrateSchema(com::database::orm::Session& conn);

// Opens the database: endpoint from DbEndpointCfg(Setup.DBID), the mapper with MigrateSchema, then the SQL
// task queues on the low 16 bits of the port and Setup.DBName. Every failure logs at panic level,
// which ends start-up. Start-up task.
void OpenDatabase();

// The guids of server `serverId`: above `first` (ID × GuidBlockSize, in 32 bits) up to `last`.
struct GuidBlock {
  uint32_t first = 0;
  uint32_t last = 0;
};
GuidBlock BlockOf(uint32_t serverId);

// The highest guid stored in the server's own block, or the block's start when it holds none;
// nullopt (and the error in `*err`) when the query fails. Runs on the task that owns `conn`.
std::optional<uint32_t> ReadMaxGuid(com::database::db::Conn& conn, uint32_t serverId,
                                    std::optional<com::database::db::Error>* err);

// Sets role::LastIssuedGuid from ReadMaxGuid for Setup.ID. A failing query is tried again with
// back-off; after several failures it logs at panic level, which ends start-up. Start-up task,
// after OpenDatabase.
void LoadHighestGuid(int tries = 8, std::chrono::milliseconds firstWait = std::chrono::milliseconds(250));

// The steps as the start order runs them. Until the configuration step installs a lookup
// (SetDbCfgSource), there is no configuration to take the endpoint from: both steps then log that
// they are skipped.
void StartDatabaseStep();
// Once it has run, bus messages that change roles are taken (GrantsOpen).
void StartHighestGuidStep();

}  // namespace game::startup
