// One MySQL/MariaDB connection handle over Connector/C: prepared statements with bound
// parameters for every value, rows read into typed receivers, and a connection that re-opens
// itself when it is older than its lifetime or the server has gone away.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct st_mysql;
struct st_mysql_bind;
struct st_mysql_stmt;

namespace com::database::db {

// A failed connect, statement or read.
struct Error {
  enum class Kind {
    Sql,       // the server or the client refused the statement
    ConnLost,  // the server could not be reached or the connection dropped
    NoRows,    // a single-row query found no row
    Scan,      // a column could not be read into its receiver
  };
  Kind kind = Kind::Sql;
  unsigned Code = 0;  // server or client error number; 0 for errors of this layer
  std::string Message;

  bool ConnectionLost() const { return kind == Kind::ConnLost; }
  bool NoRows() const { return kind == Kind::NoRows; }
  // "Error 1146: Table 'g.x' doesn't exist", or the bare message when there is no number.
  std::string Text() const;
};

// Error, or nullopt for success.
using Err = std::optional<Error>;

// The parameters of the connection text "user:password@tcp(host:port)/db?charset=utf8".
struct Dsn {
  std::string User;
  std::string Password;
  std::string Host;
  int64_t Port = 3306;  // outside 1..65535 is refused when connecting
  std::string Db;       // empty: no database selected
  std::string Charset = "utf8";

  // "user@tcp(host:port)/db": the target as log lines show it. Never contains the password.
  std::string Target() const;
};

// A value bound to one placeholder of a statement. Text and bytes are referenced, not copied:
// the referenced storage must outlive the call that takes the Arg.
class Arg {
 public:
  Arg(std::nullptr_t) {}
  Arg(int32_t v) : kind_(Kind::Int), i_(v) {}
  Arg(int64_t v) : kind_(Kind::Int), i_(v) {}
  Arg(uint32_t v) : kind_(Kind::Uint), u_(v) {}
  Arg(uint64_t v) : kind_(Kind::Uint), u_(v) {}
  Arg(std::string_view text) : kind_(Kind::Text), s_(text) {}
  Arg(const std::string& text) : kind_(Kind::Text), s_(text) {}
  Arg(const char* text) : kind_(Kind::Text), s_(text) {}
  // Binary data (a BLOB value).
  static Arg Bytes(std::string_view b) {
    Arg a(b);
    a.kind_ = Kind::Bytes;
    return a;
  }
  static Arg Bytes(const std::string& b) { return Bytes(std::string_view(b)); }
  // Binary data, or NULL when absent.
  static Arg Bytes(const std::optional<std::string>& b) { return b ? Bytes(std::string_view(*b)) : Arg(nullptr); }

 private:
  friend class Conn;
  enum class Kind { Null, Int, Uint, Text, Bytes };
  Kind kind_ = Kind::Null;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  std::string_view s_;
};

// One value of a result row.
struct Cell {
  enum class Kind { Null, Int, Uint, Bytes };
  Kind kind = Kind::Null;
  int64_t i = 0;
  uint64_t u = 0;
  std::string b;  // text and binary columns, and every type that is not an integer
};

// Reads `c` into `out`. NULL is accepted only by std::optional receivers; integers are range-checked;
// a text column is accepted by an integer receiver when it holds a decimal number.
Err ScanCell(const Cell& c, uint32_t& out);
Err ScanCell(const Cell& c, int32_t& out);
Err ScanCell(const Cell& c, uint64_t& out);
Err ScanCell(const Cell& c, int64_t& out);
Err ScanCell(const Cell& c, std::string& out);
template <class T>
Err ScanCell(const Cell& c, std::optional<T>& out) {
  if (c.kind == Cell::Kind::Null) {
    out.reset();
    return std::nullopt;
  }
  T v{};
  if (auto e = ScanCell(c, v)) return e;
  out = std::move(v);
  return std::nullopt;
}

// One row of a result, fully read.
class Row {
 public:
  explicit Row(std::vector<Cell> cells) : cells_(std::move(cells)) {}
  std::size_t Columns() const { return cells_.size(); }
  const Cell& At(std::size_t i) const { return cells_.at(i); }

  // Reads the columns, in order, into exactly as many receivers as there are columns.
  template <class... R>
  Err Scan(R&... r) const {
    if (sizeof...(R) != cells_.size()) return countMismatch(sizeof...(R));
    std::size_t i = 0;
    Err err;
    ((err ? void() : void(err = scanAt(i++, r))), ...);
    return err;
  }

 private:
  template <class T>
  Err scanAt(std::size_t i, T& r) const {
    auto e = ScanCell(cells_[i], r);
    if (e) e->Message = fmt::format("sql: Scan error on column index {}: {}", i, e->Message);
    return e;
  }
  Err countMismatch(std::size_t receivers) const;
  std::vector<Cell> cells_;
};

using Rows = std::vector<Row>;

// A connection handle. Not safe for concurrent use: one task uses a handle at a time.
//
// The handle connects on first use. Before each statement it re-opens the connection when it is
// older than `maxLifetime` or the server has closed it (a server restart), so an idle handle
// survives a restart without an error. A statement that fails because the connection dropped
// closes it (the next statement re-opens it), returns an error of kind ConnLost, and counts in
// Losses(); such a statement may or may not have taken effect. A failed connect counts the same.
class Conn {
 public:
  struct Options {
    std::chrono::seconds maxLifetime{0};     // 0: no limit
    std::chrono::seconds connectTimeout{5};  // per connect attempt
    std::chrono::seconds ioTimeout{60};      // per network read or write; 0: none (schema changes)
  };

  explicit Conn(Dsn dsn);
  Conn(Dsn dsn, Options opts);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects when needed, then asks the server for an answer.
  Err Ping();

  // Runs a statement that returns no rows; `affected` receives the number of changed rows. With no
  // argument the text is sent as it is (schema statements); otherwise it is prepared once per
  // connection and the arguments are bound to its placeholders.
  Err Exec(std::string_view sql, std::span<const Arg> args, uint64_t* affected = nullptr);
  Err Exec(std::string_view sql, std::initializer_list<Arg> args = {}, uint64_t* affected = nullptr) {
    return Exec(sql, std::span<const Arg>(args.begin(), args.size()), affected);
  }

  // Runs a prepared query and reads every row into `out` (replaced).
  Err Query(std::string_view sql, std::span<const Arg> args, Rows& out);
  Err Query(std::string_view sql, std::initializer_list<Arg> args, Rows& out) {
    return Query(sql, std::span<const Arg>(args.begin(), args.size()), out);
  }

  // Runs a prepared query and reads its first row into the receivers; an error of kind NoRows when
  // there is no row.
  template <class... R>
  Err QueryRow(std::string_view sql, std::initializer_list<Arg> args, R&... r) {
    Rows rows;
    if (auto e = Query(sql, args, rows)) return e;
    if (rows.empty()) return noRows();
    return rows.front().Scan(r...);
  }

  // Selects the default database on this connection and on every connection the handle opens
  // later (the name travels as a protocol field, not as SQL text).
  Err Use(const std::string& db);

  // Closes the connection; the next statement opens a new one.
  void Close();

  // A transaction: the statements between Begin and Commit take effect together or not at all.
  // While it is open the handle never re-opens its connection on its own (that would end the
  // transaction unseen): a connection found dead fails the statement as lost, and the whole
  // transaction is then to be run again. Rollback after any failure.
  Err Begin();
  Err Commit();
  void Rollback();

  const Dsn& dsn() const { return dsn_; }
  std::string Target() const { return dsn_.Target(); }
  bool Connected() const { return mysql_ != nullptr; }
  // How many statements or connects have failed because the connection was lost or unreachable.
  uint64_t Losses() const { return losses_; }

 private:
  Err ensure();
  Err connect();
  Err finish(Err e);
  Err prepared(std::string_view sql, st_mysql_stmt*& out, bool& cached);
  Err run(std::string_view sql, std::span<const Arg> args, uint64_t* affected, Rows* out);
  // Points `b` at the value of `a`, which must outlive the statement's execution.
  static void bindArg(const Arg& a, st_mysql_bind& b);
  // Reads every row of a stored result of `columns` columns into `out` (appended).
  Err fetchRows(st_mysql_stmt* st, unsigned columns, Rows& out);
  Err execText(std::string_view sql, uint64_t* affected);
  Err fromMysql();
  Err fromStmt(st_mysql_stmt* st);
  Err classify(unsigned code, const char* msg);
  static Err noRows();

  Dsn dsn_;
  Options opts_;
  st_mysql* mysql_ = nullptr;
  std::chrono::steady_clock::time_point connectedAt_;
  std::unordered_map<std::string, st_mysql_stmt*> stmts_;
  uint64_t losses_ = 0;
  bool broken_ = false;  // the connection dropped; closed when the current statement is done
  bool inTx_ = false;    // between Begin and Commit/Rollback
};

}  // namespace com::database::db

template <>
struct fmt::formatter<com::database::db::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const com::database::db::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
