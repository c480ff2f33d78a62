/*
 * Runs SQL over one MySQL connection that is opened on demand, keeps a cache of prepared
 * statements and is replaced when it is lost or too old. The public calls that talk to the server
 * get a usable connection from ensure() and pass their result through finish(), except that
 * Rollback uses just the connection it already has. An error that means a lost connection marks it
 * broken, and the closing waits for finish(), because run() and its helpers may still hold
 * statement handles. Statements with arguments are prepared, bound and executed, and result rows
 * become Cells that ScanCell converts with range checks. A loss inside a transaction is reported
 * instead of repaired, since a new connection would not have the earlier statements.
 */
#include "com/database/db/conn.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>

namespace com::database::db {

namespace {

void libraryInit() {
  // Connector/C wants this once before threads use it.
  static std::once_flag once;
  // Threads that construct connections at the same moment wait here until the first one has
  // finished the initialisation.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Errors that mean the server is unreachable or the connection is gone, as opposed to a statement
// the server refused.
bool isConnectionLoss(unsigned code) {
  switch (code) {
    case CR_CONNECTION_ERROR:       // 2002 socket connect failed
    case CR_CONN_HOST_ERROR:        // 2003 TCP connect failed
    case CR_SERVER_GONE_ERROR:      // 2006
    case CR_SERVER_LOST:            // 2013
    case CR_SERVER_LOST_EXTENDED:   // 2055
    case ER_CON_COUNT_ERROR:        // 1040 too many connections
    case ER_SERVER_SHUTDOWN:        // 1053
    case ER_NET_READ_ERROR:         // 1158
    case ER_NET_READ_INTERRUPTED:   // 1159
    case ER_NET_ERROR_ON_WRITE:     // 1160
    case ER_NET_WRITE_INTERRUPTED:  // 1161
    case ER_CONNECTION_KILLED:      // 1927
      return true;
    default:
      // Other codes, such as a duplicate key or a syntax error, leave the connection open and its
      // cached statements usable.
      return false;
  }
}

// True when the server has closed an idle connection or left an unsolicited packet on it (the
// error packet a server sends while it shuts down). Costs one non-blocking system call.
bool peerGone(MYSQL* m) {
  int fd = static_cast<int>(mysql_get_socket(m));
  if (fd < 0) return true;
  char c;
  // MSG_PEEK leaves a waiting byte in the socket and MSG_DONTWAIT returns at once. The check holds
  // just between statements, when no reply is due.
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  // 0 means the server closed its side. 1 means that bytes arrived which no statement asked for,
  // and the next reply would be misread after them.
  if (n >= 0) return true;
  // EAGAIN is the healthy case: the connection is open and has nothing to read. An interrupted
  // call proves nothing, so the connection is kept.
  return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

// Decides how fetchRows() binds a column: these types arrive as 64-bit integers, the others as
// bytes.
bool isIntegerType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

Err scanError(std::string msg) { return Error{Error::Kind::Scan, 0, std::move(msg)}; }

// Converts a cell to T, and writes out just when the value fits. NULL is an error and does not
// become 0.
template <class T>
Err scanInteger(const Cell& c, T& out, const char* typeName) {
  switch (c.kind) {
    case Cell::Kind::Null:
      return scanError(fmt::format("converting NULL to {} is unsupported", typeName));
    case Cell::Kind::Int:
      // The lower bound is compared as signed and the upper one as unsigned, because the maximum
      // of uint64_t would turn into -1 as an int64_t. For uint32_t, -1 fails the first test and
      // 4294967296 fails the second.
      if (c.i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (c.i > 0 && static_cast<uint64_t>(c.i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        return scanError(fmt::format("value {} out of range for {}", c.i, typeName));
      }
      out = static_cast<T>(c.i);
      return std::nullopt;
    case Cell::Kind::Uint:
      if (c.u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return scanError(fmt::format("value {} out of range for {}", c.u, typeName));
      }
      out = static_cast<T>(c.u);
      return std::nullopt;
    case Cell::Kind::Bytes: {
      T v{};
      auto [p, ec] = std::from_chars(c.b.data(), c.b.data() + c.b.size(), v);
      // The whole text has to be the number: for "12a" from_chars succeeds but stops at the a, so
      // p is not the end and the cell is refused.
      if (ec != std::errc() || p != c.b.data() + c.b.size() || c.b.empty()) {
        return scanError(fmt::format("converting \"{}\" to {}: invalid syntax or out of range", c.b, typeName));
      }
      out = v;
      return std::nullopt;
    }
  }
  return scanError("unknown column kind");
}

}  // namespace

std::string Error::Text() const {
  // Code 0 marks errors that carry no MySQL error number, such as scan errors, so no number is
  // printed for them.
  if (Code == 0) return Message;
  return fmt::format("Error {}: {}", Code, Message);
}

// Names the user, the address and the database, but leaves the password out.
std::string Dsn::Target() const { return fmt::format("{}@tcp({}:{})/{}", User, Host, Port, Db); }

Err ScanCell(const Cell& c, uint32_t& out) { return scanInteger(c, out, "uint32"); }
Err ScanCell(const Cell& c, int32_t& out) { return scanInteger(c, out, "int32"); }
Err ScanCell(const Cell& c, uint64_t& out) { return scanInteger(c, out, "uint64"); }
Err ScanCell(const Cell& c, int64_t& out) { return scanInteger(c, out, "int64"); }
Err ScanCell(const Cell& c, std::string& out) {
  switch (c.kind) {
    case Cell::Kind::Null:
      // Reported as an error so that the caller cannot mistake NULL for an empty string.
      return scanError("converting NULL to string is unsupported");
    case Cell::Kind::Int:
      out = std::to_string(c.i);
      return std::nullopt;
    case Cell::Kind::Uint:
      out = std::to_string(c.u);
      return std::nullopt;
    case Cell::Kind::Bytes:
      out = c.b;
      return std::nullopt;
  }
  return scanError("unknown column kind");
}

Err Row::countMismatch(std::size_t receivers) const {
  return scanError(fmt::format("sql: expected {} destination arguments in Scan, not {}", cells_.size(), receivers));
}

Conn::Conn(Dsn dsn) : Conn(std::move(dsn), Options{}) {}

// Opens no connection yet; the first call that reaches ensure() does.
Conn::Conn(Dsn dsn, Options opts) : dsn_(std::move(dsn)), opts_(opts) { libraryInit(); }

Conn::~Conn() { Close(); }

// Drops the connection with everything tied to it. The statements go first, while their connection
// still exists, and a later connection has to prepare them anew. A repeated call finds nothing
// left to close. The server rolls back a transaction that was still open.
void Conn::Close() {
  broken_ = false;
  inTx_ = false;
  for (auto& [sql, st] : stmts_) mysql_stmt_close(st);
  stmts_.clear();
  if (mysql_ != nullptr) {
    mysql_close(mysql_);
    mysql_ = nullptr;
  }
}

Err Conn::noRows() { return Error{Error::Kind::NoRows, 0, "sql: no rows in result set"}; }

// Turns a library error into an Error. It has to run before the handle is closed, as msg belongs
// to that handle.
Err Conn::classify(unsigned code, const char* msg) {
  Error e{Error::Kind::Sql, code, msg != nullptr ? msg : ""};
  if (isConnectionLoss(code)) {
    e.kind = Error::Kind::ConnLost;
    ++losses_;
    // Closed by the entry point once no statement of this connection is in use any more.
    broken_ = true;
  }
  return e;
}

Err Conn::fromMysql() { return classify(mysql_errno(mysql_), mysql_error(mysql_)); }

Err Conn::fromStmt(MYSQL_STMT* st) { return classify(mysql_stmt_errno(st), mysql_stmt_error(st)); }

// Replaces whatever connection there was. On failure mysql_ is null again, so the next ensure()
// makes a new attempt.
Err Conn::connect() {
  Close();
  if (dsn_.Port < 1 || dsn_.Port > 65535) {
    return Error{Error::Kind::Sql, 0, fmt::format("invalid port {}", dsn_.Port)};
  }
  mysql_ = mysql_init(nullptr);
  if (mysql_ == nullptr) return Error{Error::Kind::Sql, CR_OUT_OF_MEMORY, "out of memory"};
  unsigned int protocol = MYSQL_PROTOCOL_TCP;  // "localhost" would otherwise mean the local socket
  unsigned int connectTimeout = static_cast<unsigned>(opts_.connectTimeout.count());
  unsigned int ioTimeout = static_cast<unsigned>(opts_.ioTimeout.count());
  // Options take effect just when they are set between mysql_init and mysql_real_connect.
  mysql_optionsv(mysql_, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(mysql_, MYSQL_SET_CHARSET_NAME, dsn_.Charset.c_str());
  // A timeout of 0 sets no option and leaves the library's default in force.
  if (connectTimeout > 0) mysql_optionsv(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  if (ioTimeout > 0) {
    mysql_optionsv(mysql_, MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
    mysql_optionsv(mysql_, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
  }
  if (mysql_real_connect(mysql_, dsn_.Host.c_str(), dsn_.User.c_str(), dsn_.Password.c_str(),
                         dsn_.Db.empty() ? nullptr : dsn_.Db.c_str(), static_cast<unsigned>(dsn_.Port), nullptr,
                         0) == nullptr) {
    // The error is read first, since Close() frees the handle that holds it.
    Err e = fromMysql();
    Close();
    return e;
  }
  connectedAt_ = std::chrono::steady_clock::now();
  return std::nullopt;
}

// Gives the caller a connection fit for the next statement, or an error. Outside a transaction a
// broken, expired or closed connection is replaced without the caller noticing.
Err Conn::ensure() {
  if (inTx_) {
    if (!broken_ && mysql_ != nullptr && !peerGone(mysql_)) return std::nullopt;
    // With the flag cleared, the next call may connect again and starts outside the lost
    // transaction. Age is not checked in this branch, so maxLifetime does not cut a transaction
    // short.
    inTx_ = false;
    Close();
    ++losses_;
    return Error{Error::Kind::ConnLost, 0, "connection lost inside a transaction"};
  }
  if (broken_) Close();
  // A maxLifetime of 0 switches the age limit off.
  if (mysql_ != nullptr && opts_.maxLifetime.count() > 0 &&
      std::chrono::steady_clock::now() - connectedAt_ >= opts_.maxLifetime) {
    Close();
  }
  if (mysql_ != nullptr && peerGone(mysql_)) Close();
  if (mysql_ == nullptr) return connect();
  return std::nullopt;
}

// Last step of a public call, when no statement or result of run() is in use any more. The error
// is held by value, so it outlives the closed connection.
Err Conn::finish(Err e) {
  if (broken_) Close();
  return e;
}

Err Conn::Begin() {
  // Without this, ensure() would report a dead connection as a lost transaction instead of opening
  // a new one.
  inTx_ = false;
  if (auto e = ensure()) return e;
  if (auto e = finish(execText("START TRANSACTION", nullptr))) return e;
  inTx_ = true;
  return std::nullopt;
}

// If the connection was lost since Begin(), ensure() returns that error and no COMMIT goes to a
// new connection. When it is lost during the COMMIT itself, the error does not tell whether the
// server still carried it out. Either way the transaction is over for this object.
Err Conn::Commit() {
  if (auto e = ensure()) return e;
  Err e = finish(execText("COMMIT", nullptr));
  inTx_ = false;
  return e;
}

// Does nothing without an open transaction, so it may follow a Commit() or a failure. On a broken
// connection nothing is sent, because the server ends the transaction together with the
// connection.
void Conn::Rollback() {
  if (inTx_ && mysql_ != nullptr && !broken_) finish(execText("ROLLBACK", nullptr));
  inTx_ = false;
}

Err Conn::Ping() {
  if (auto e = ensure()) return e;
  if (mysql_ping(mysql_) != 0) return finish(fromMysql());
  return std::nullopt;
}

Err Conn::Use(const std::string& db) {
  if (auto e = ensure()) return e;
  if (mysql_select_db(mysql_, db.c_str()) != 0) return finish(fromMysql());
  // Remembered so that a later reconnect selects the same database.
  dsn_.Db = db;
  return std::nullopt;
}

// Finds or prepares the statement for sql. When cached comes back true the handle belongs to
// stmts_; when false the caller has to close it.
Err Conn::prepared(std::string_view sql, MYSQL_STMT*& out, bool& cached) {
  std::string key(sql);
  if (auto it = stmts_.find(key); it != stmts_.end()) {
    out = it->second;
    cached = true;
    return std::nullopt;
  }
  MYSQL_STMT* st = mysql_stmt_init(mysql_);
  if (st == nullptr) return fromMysql();
  if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
    Err e = classify(mysql_stmt_errno(st), mysql_stmt_error(st));
    mysql_stmt_close(st);
    return e;
  }
  // Makes mysql_stmt_store_result compute each column's max_length, from which fetchRows() sizes
  // its buffers.
  my_bool updateMaxLength = 1;
  mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
  // Our statements are a fixed few; texts built per call (IN lists) must not grow the cache
  // without bound.
  constexpr std::size_t kMaxCached = 64;
  // Nothing is evicted: once 64 texts are held, a new one is prepared for a single run and closed
  // after it.
  if (stmts_.size() >= kMaxCached) {
    cached = false;
  } else {
    stmts_.emplace(std::move(key), st);
    cached = true;
  }
  out = st;
  return std::nullopt;
}

Err Conn::execText(std::string_view sql, uint64_t* affected) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return fromMysql();
  if (mysql_field_count(mysql_) > 0) {
    // A result has to be taken off the connection even though nobody reads it, or the next command
    // would fail as out of sync.
    MYSQL_RES* res = mysql_store_result(mysql_);
    if (res == nullptr) return fromMysql();
    mysql_free_result(res);
    if (affected != nullptr) *affected = 0;
  } else if (affected != nullptr) {
    *affected = mysql_affected_rows(mysql_);
  }
  return std::nullopt;
}

Err Conn::Exec(std::string_view sql, std::span<const Arg> args, uint64_t* affected) {
  if (args.empty()) {
    if (auto e = ensure()) return e;
    return finish(execText(sql, affected));
  }
  return finish(run(sql, args, affected, nullptr));
}

Err Conn::Query(std::string_view sql, std::span<const Arg> args, Rows& out) {
  out.clear();
  Err e = finish(run(sql, args, nullptr, &out));
  // Rows fetched before the error are dropped, so the caller gets the whole result or none of it.
  if (e) out.clear();
  return e;
}

Err Conn::run(std::string_view sql, std::span<const Arg> args, uint64_t* affected, Rows* out) {
  if (auto e = ensure()) return e;
  MYSQL_STMT* st = nullptr;
  bool cached = false;
  Err e = prepared(sql, st, cached);
  // The failed prepare has set broken_, so the second ensure() closes and reconnects. Inside a
  // transaction it returns the loss instead. A failed execute further down is not repeated,
  // because the server may already have carried it out.
  if (e && e->ConnectionLost()) {
    // A prepare has no effect on data: when the connection turned out dead, one more try on a
    // fresh connection is safe.
    if (auto again = ensure()) return again;
    e = prepared(sql, st, cached);
  }
  if (e) return e;
  // Declared before freeResult and therefore destroyed after it: the result is freed first, then
  // an uncached statement is closed. Both happen before finish() can close the connection.
  struct Release {
    MYSQL_STMT* st;
    bool cached;
    ~Release() {
      if (!cached) mysql_stmt_close(st);
    }
  } release{st, cached};

  // The library reads one bind per placeholder, so a shorter array would be read past its end.
  if (mysql_stmt_param_count(st) != args.size()) {
    return Error{Error::Kind::Sql, 0,
                 fmt::format("sql: expected {} arguments, got {}", mysql_stmt_param_count(st), args.size())};
  }
  // The elements start zeroed, which bindArg() relies on for the members it leaves alone. They
  // point into args without copying, so args must stay unchanged until the execute is done.
  std::vector<MYSQL_BIND> binds(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) bindArg(args[i], binds[i]);
  if (!binds.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) return fromStmt(st);
  if (mysql_stmt_execute(st) != 0) {
    Err err = fromStmt(st);
    // Readies the cached statement for its next use. On a broken connection there is no server to
    // send the reset to.
    if (!broken_ && cached) mysql_stmt_reset(st);
    return err;
  }

  unsigned columns = mysql_stmt_field_count(st);
  if (columns == 0) {
    if (affected != nullptr) *affected = mysql_stmt_affected_rows(st);
    return std::nullopt;
  }
  // Brings the whole result to the client, which yields max_length and leaves no unread rows on
  // the connection.
  if (mysql_stmt_store_result(st) != 0) return fromStmt(st);
  struct FreeResult {
    MYSQL_STMT* st;
    ~FreeResult() { mysql_stmt_free_result(st); }
  } freeResult{st};
  if (out == nullptr) {
    if (affected != nullptr) *affected = 0;
    return std::nullopt;
  }
  return fetchRows(st, columns, *out);
}

void Conn::bindArg(const Arg& a, MYSQL_BIND& b) {
  switch (a.kind_) {
    case Arg::Kind::Null:
      b.buffer_type = MYSQL_TYPE_NULL;
      break;
    case Arg::Kind::Int:
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<int64_t*>(&a.i_);
      break;
    case Arg::Kind::Uint:
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<uint64_t*>(&a.u_);
      // Without the flag the largest 64-bit value, 18446744073709551615, would be sent as -1.
      b.is_unsigned = 1;
      break;
    case Arg::Kind::Text:
    case Arg::Kind::Bytes:
      b.buffer_type = a.kind_ == Arg::Kind::Text ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
      b.buffer = const_cast<char*>(a.s_.data());
      b.buffer_length = a.s_.size();
      break;
  }
}

// Binds one buffer per column and reuses it for each row, copying the values into Cells. The
// buffers must not be resized after binding, as the library keeps their addresses.
Err Conn::fetchRows(MYSQL_STMT* st, unsigned columns, Rows& out) {
  // The statement's own column descriptions; store_result has set their max_length.
  MYSQL_FIELD* fields = st->fields;
  if (fields == nullptr) return Error{Error::Kind::Sql, 0, "sql: result without column descriptions"};
  std::vector<MYSQL_BIND> rb(columns);
  std::vector<std::vector<char>> bufs(columns);
  std::vector<unsigned long> lengths(columns);
  // These are my_bool and not bool because the library writes through the address of each element,
  // and std::vector<bool> has no such addresses.
  std::vector<my_bool> nulls(columns), errors(columns);
  std::vector<bool> isInt(columns), isUnsigned(columns);
  for (unsigned i = 0; i < columns; ++i) {
    MYSQL_BIND& b = rb[i];
    isInt[i] = isIntegerType(fields[i].type);
    isUnsigned[i] = (fields[i].flags & UNSIGNED_FLAG) != 0;
    if (isInt[i]) {
      bufs[i].resize(sizeof(uint64_t));
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.is_unsigned = isUnsigned[i] ? 1 : 0;
    } else {
      // Sized for the longest value of this result. The minimum of 1 gives a column of empty or
      // NULL values a real buffer too.
      bufs[i].resize(std::max<unsigned long>(fields[i].max_length, 1));
      b.buffer_type = MYSQL_TYPE_BLOB;
    }
    b.buffer = bufs[i].data();
    b.buffer_length = bufs[i].size();
    b.length = &lengths[i];
    b.is_null = &nulls[i];
    b.error = &errors[i];
  }
  if (mysql_stmt_bind_result(st, rb.data()) != 0) return fromStmt(st);

  for (;;) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return fromStmt(st);
    if (rc == MYSQL_DATA_TRUNCATED) return Error{Error::Kind::Sql, 0, "sql: column data truncated"};
    std::vector<Cell> cells(columns);
    for (unsigned i = 0; i < columns; ++i) {
      Cell& c = cells[i];
      // The Cell stays as it was constructed, and the buffer, which may still hold an earlier
      // row's value, is not read.
      if (nulls[i]) continue;
      if (isInt[i]) {
        if (isUnsigned[i]) {
          c.kind = Cell::Kind::Uint;
          std::memcpy(&c.u, bufs[i].data(), sizeof c.u);
        } else {
          c.kind = Cell::Kind::Int;
          std::memcpy(&c.i, bufs[i].data(), sizeof c.i);
        }
      } else {
        c.kind = Cell::Kind::Bytes;
        // lengths[i] is the length in this row. Going by the buffer size would append the remains
        // of a longer earlier value.
        c.b.assign(bufs[i].data(), lengths[i]);
      }
    }
    out.emplace_back(std::move(cells));
  }
  return std::nullopt;
}

}  // namespace com::database::db
