/*
 * Builds table and column names, SQL types and CREATE TABLE text from a record's description, then
 * brings a live schema up to it. AutoMigrate asks INFORMATION_SCHEMA what exists and sends only
 * CREATE and ADD statements through the session it is given. Table and column names go through
 * ToDBName in lookups and statements alike, so both refer to the same object.
 */
#include "com/database/orm/model.h"

#include <cctype>

#include "com/database/orm/orm.h"

namespace com::database::orm {

namespace {

bool isUpper(char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }
bool isLower(char c) {
  // Digits count as lower case, so a capital after one starts a word: "Item2Name" gives
  // item2_name.
  return std::islower(static_cast<unsigned char>(c)) != 0 || std::isdigit(static_cast<unsigned char>(c)) != 0;
}

std::string quote(std::string_view name) { return "`" + std::string(name) + "`"; }

db::Err count(Session& s, std::string_view sql, std::initializer_list<db::Arg> args, int64_t& n) {
  return s.QueryRow(sql, args, n);
}

}  // namespace

std::string ToDBName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (isUpper(c) && i > 0) {
      bool prevLower = isLower(name[i - 1]);
      // A digit does not count as the following lower-case letter here, which keeps "UID2" as uid2
      // instead of ui_d2.
      bool nextLower =
          i + 1 < name.size() && isLower(name[i + 1]) && !std::isdigit(static_cast<unsigned char>(name[i + 1]));
      // A word starts at an upper-case letter after a lower-case one ("roleIn"), or at the last
      // capital of an acronym that a lower-case word follows ("GUIDValue" -> guid_value).
      if (prevLower || (isUpper(name[i - 1]) && nextLower)) out += '_';
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string SqlType(const Field& f) {
  std::string t = f.type;
  if (t.empty()) {
    switch (f.kind) {
      case FieldKind::Uint32:
        t = "int unsigned";
        break;
      case FieldKind::Int64:
        t = "bigint";
        break;
      case FieldKind::Text:
        t = "varchar(255)";
        break;
      case FieldKind::Bytes:
        t = "longblob";
        break;
    }
  }
  // The suffix is also added to a type the field gives itself.
  bool integer = f.kind == FieldKind::Uint32 || f.kind == FieldKind::Int64;
  if (integer && f.primaryKey) t += " AUTO_INCREMENT";
  return t;
}

std::string CreateTableSql(const Model& m) {
  std::string cols;
  std::string keys;
  for (const Field& f : m.fields) {
    if (!cols.empty()) cols += ",";
    cols += quote(ToDBName(f.name)) + " " + SqlType(f);
    if (f.primaryKey) {
      if (!keys.empty()) keys += ",";
      keys += quote(ToDBName(f.name));
    }
  }
  std::string sql = "CREATE TABLE " + quote(ToDBName(m.name)) + " (" + cols;
  // Without a key field the clause is left out, since an empty column list is not valid SQL.
  if (!keys.empty()) sql += " , PRIMARY KEY (" + keys + ")";
  return sql + ")";
}

db::Err AutoMigrate(Session& s, const Model& m) {
  const std::string table = ToDBName(m.name);
  std::string schema;
  // The catalog lists every database on the server, so the lookups are tied to the current one; a
  // table of the same name elsewhere must not count.
  if (auto e = s.QueryRow("SELECT DATABASE()", {}, schema)) return e;

  int64_t n = 0;
  if (auto e = count(s, "SELECT count(*) FROM INFORMATION_SCHEMA.TABLES WHERE table_schema = ? AND table_name = ?",
                     {schema, table}, n)) {
    return e;
  }
  // Kept apart because the later lookups overwrite n.
  const bool exists = n > 0;
  if (!exists) {
    if (auto e = s.Exec(CreateTableSql(m))) return e;
  } else {
    for (const Field& f : m.fields) {
      const std::string col = ToDBName(f.name);
      if (auto e = count(s,
                         "SELECT count(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE table_schema = ? AND table_name = ? "
                         "AND column_name = ?",
                         {schema, table, col}, n)) {
        return e;
      }
      if (n == 0) {
        if (auto e = s.Exec("ALTER TABLE " + quote(table) + " ADD " + quote(col) + " " + SqlType(f) + ";")) return e;
      }
    }
  }
  // Indexes come after the columns, as one may cover a column just added.
  for (const Field& f : m.fields) {
    if (f.index.empty()) continue;
    if (exists) {
      if (auto e = count(s,
                         "SELECT count(*) FROM INFORMATION_SCHEMA.STATISTICS WHERE table_schema = ? AND table_name = ? "
                         "AND index_name = ?",
                         {schema, table, f.index}, n)) {
        return e;
      }
      // STATISTICS has a row per indexed column, so an index can count more than once.
      if (n > 0) continue;
    }
    if (auto e = s.Exec("CREATE INDEX " + f.index + " ON " + quote(table) + "(" + quote(ToDBName(f.name)) + ")")) {
      return e;
    }
  }
  return std::nullopt;
}

}  // namespace com::database::orm
