// The mapper runner: sessions for schema work, a task queue with one runner, and two pools of
// sessions for synchronous work. This server uses it to create the database and migrate the schema.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "com/database/db/conn.h"
#include "com/database/db/queue.h"

namespace com::database::orm {

// The mapper's connection settings.
struct DbCfg {
  std::string Driver = "mysql";
  std::string Usr;
  std::string Pswd;
  std::string Host;
  int64_t Port = 0;
  std::string Db;
  std::string Charset = "utf8";

  // "{Driver:mysql Usr:game Host:127.0.0.1 Port:3306 Db:game1 Charset:utf8}": never the password.
  std::string String() const;
};

// A mapper session: a connection handle that can print every statement it runs. One task at a time.
class Session {
 public:
  Session(db::Dsn dsn, bool logStatements);

  db::Err Exec(std::string_view sql, std::initializer_list<db::Arg> args = {});
  db::Err Query(std::string_view sql, std::initializer_list<db::Arg> args, db::Rows& out);
  template <class... R>
  db::Err QueryRow(std::string_view sql, std::initializer_list<db::Arg> args, R&... r) {
    logSql(sql);
    return conn_.QueryRow(sql, args, r...);
  }
  // Makes `db` the session's database ("use <db>").
  db::Err Use(const std::string& db);
  db::Err Ping() { return conn_.Ping(); }
  void SetLogStatements(bool on) { log_ = on; }
  db::Conn& conn() { return conn_; }

 private:
  void logSql(std::string_view sql) const;
  db::Conn conn_;
  bool log_;
};

// A unit of mapper work; runs on the runner's session.
class IOrmTask {
 public:
  virtual ~IOrmTask() = default;
  virtual void Run(Session& s) = 0;
};

using MigrateFn = std::function<db::Err(Session&)>;
using SessionFn = std::function<db::Err(Session&)>;

class Orm {
 public:
  Orm();
  ~Orm();  // Close() and waits for the runner
  Orm(const Orm&) = delete;
  Orm& operator=(const Orm&) = delete;

  // Opens the first session without a database (panics when it cannot), creates the database
  // when missing and selects it (false when either fails), runs `migrate` on it (panics on its
  // error), opens the single synchronous session, starts the runner and opens `syncSessionCount`
  // pooled sessions (panics when one cannot be opened). True when ready. Start-up task; called
  // again, it first closes what the previous call opened.
  bool Init(const DbCfg& cfg, int32_t asyncTaskSize, int32_t syncSessionCount, const MigrateFn& migrate);

  // Queues a task for the runner. Any task; waits while asyncTaskSize tasks are queued.
  void Post(std::unique_ptr<IOrmTask> t);

  // Runs `f` on an idle pooled session (waiting for one) on the caller's task and returns its
  // error; the session goes back to the pool also when `f` throws (the failure then propagates).
  db::Err Execute(const SessionFn& f);

  // Runs `f` on the single synchronous session on the caller's task. Callers take turns: one
  // connection carries one statement at a time.
  db::Err SingleSyncExe(const SessionFn& f);

  // Logs "gorm close" and stops the runner, which closes every session. Any task; once is enough.
  void Close();

 private:
  void run(std::stop_token st);

  DbCfg cfg_;
  std::unique_ptr<Session> sess_;
  std::unique_ptr<Session> syncSingleSession_;
  std::mutex singleMu_;
  std::unique_ptr<db::BoundedQueue<std::unique_ptr<IOrmTask>>> tasks_;
  std::unique_ptr<db::BoundedQueue<std::unique_ptr<Session>>> syncSessions_;
  std::jthread runner_;
  std::atomic<bool> closed_{false};
};

// The process-wide runner ("orm") and the package-level operations on it.
Orm& Default();
bool Init(const DbCfg& cfg, int32_t asyncTaskSize, int32_t syncSessionCount, const MigrateFn& migrate);
void Post(std::unique_ptr<IOrmTask> t);
db::Err Execute(const SessionFn& f);
db::Err SingleSyncExe(const SessionFn& f);

}  // namespace com::database::orm
