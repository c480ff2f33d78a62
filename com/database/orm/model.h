// Record types described as tables, and the migration that creates or extends their tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "com/database/db/conn.h"

namespace com::database::orm {

class Session;

enum class FieldKind { Uint32, Int64, Text, Bytes };

// One field of a record: one column, named after the field in lower snake case.
struct Field {
  std::string name;  // the record field's name, e.g. "UID"
  FieldKind kind;
  bool primaryKey = false;
  std::string index;  // name of an ordinary single-column index on it; empty for none
  std::string type;   // SQL type from the field's description; empty: from the kind
};

// A record type: one table, named after the type in lower snake case, singular.
struct Model {
  std::string name;           // the record type's name, e.g. "RoleInDb"
  std::vector<Field> fields;  // in column order
};

// "RoleInDb" -> "role_in_db", "UID" -> "uid", "OfflineOp" -> "offline_op".
std::string ToDBName(std::string_view name);

// The column's SQL type: int unsigned / bigint for integers (AUTO_INCREMENT when an integer is
// the primary key), varchar(255) for text, longblob for bytes, unless the field gives its type.
std::string SqlType(const Field& f);

// The CREATE TABLE statement of a model: the columns in order, then the primary key.
std::string CreateTableSql(const Model& m);

// Creates the model's table and indexes when the table is missing; otherwise adds each missing
// column at the end and each missing index. Existing columns are never changed or removed. Stops
// at the first failing statement and returns its error. Runs on the task that holds `s`.
db::Err AutoMigrate(Session& s, const Model& m);

}  // namespace com::database::orm
