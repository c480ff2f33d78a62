/*
 * Runs database work along three paths: posted tasks pass through a bounded queue to one thread
 * that uses sess_, Execute borrows a session from a pool, and SingleSyncExe shares one session
 * under a mutex. Init has to succeed first; it prepares the schema before it starts the thread.
 * Close only signals: the thread itself releases the sessions once its current task ends, and
 * later calls then get an error or have their task dropped.
 */
#include "com/database/orm/orm.h"

#include "com/log/log.h"
#include "com/util/stack.h"

namespace com::database::orm {

namespace {

db::Dsn dsnOf(const DbCfg& c, const std::string& db) {
  return db::Dsn{.User = c.Usr, .Password = c.Pswd, .Host = c.Host, .Port = c.Port, .Db = db, .Charset = c.Charset};
}

// Schema statements on a large table take as long as they take: mapper sessions have no
// read/write time limit.
db::Conn::Options sessionOptions() { return db::Conn::Options{.ioTimeout = std::chrono::seconds(0)}; }

// `name` as a quoted identifier: backticks around it, backticks inside doubled.
std::string quoteIdent(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

}  // namespace

std::string DbCfg::String() const {
  return fmt::format("{{Driver:{} Usr:{} Host:{} Port:{} Db:{} Charset:{}}}", Driver, Usr, Host, Port, Db, Charset);
}

Session::Session(db::Dsn dsn, bool logStatements) : conn_(std::move(dsn), sessionOptions()), log_(logStatements) {}

void Session::logSql(std::string_view sql) const {
  if (log_) log::Infof("[orm] {}", sql);
}

db::Err Session::Exec(std::string_view sql, std::initializer_list<db::Arg> args) {
  logSql(sql);
  return conn_.Exec(sql, args);
}

db::Err Session::Query(std::string_view sql, std::initializer_list<db::Arg> args, db::Rows& out) {
  logSql(sql);
  return conn_.Query(sql, args, out);
}

db::Err Session::Use(const std::string& db) {
  logSql("use " + db);
  return conn_.Use(db);
}

Orm::Orm() = default;

// Close is needed before the join: the thread may be asleep in pop, and a stop request alone does
// not wake it.
Orm::~Orm() {
  if (runner_.joinable()) {
    Close();
    runner_.join();
  }
}

bool Orm::Init(const DbCfg& cfg, int32_t asyncTaskSize, int32_t syncSessionCount, const MigrateFn& migrate) {
  // The old thread uses sess_ and both queues, so it must have ended before they are replaced.
  if (runner_.joinable()) {
    Close();
    runner_.join();
  }
  closed_ = false;
  cfg_ = cfg;
  const std::string target = dsnOf(cfg, "").Target();
  // No database is named because cfg.Db may not exist yet. This session logs its statements, the
  // ones opened below do not.
  sess_ = std::make_unique<Session>(dsnOf(cfg, ""), true);
  if (auto e = sess_->Ping()) log::Panicf("connect db {} error:{}", target, *e);

  if (auto e = sess_->Exec("CREATE DATABASE  IF NOT EXISTS " + quoteIdent(cfg.Db))) {
    log::Errorf("create database {} error:{}", cfg.Db, *e);
    return false;
  }
  if (auto e = sess_->Use(cfg.Db)) {
    log::Errorf("use database {} error:{}", cfg.Db, *e);
    return false;
  }
  if (migrate) {
    if (auto e = migrate(*sess_)) log::Panicf("migrate error:{}", *e);
  }

  const std::string dbTarget = dsnOf(cfg, cfg.Db).Target();
  syncSingleSession_ = std::make_unique<Session>(dsnOf(cfg, cfg.Db), false);
  if (auto e = syncSingleSession_->Ping()) log::Panicf("connect db {} error:{}", dbTarget, *e);

  // At least 1, because a queue of capacity 0 would block each push and a negative size would turn
  // into a huge one.
  tasks_ =
      std::make_unique<db::BoundedQueue<std::unique_ptr<IOrmTask>>>(static_cast<size_t>(std::max(asyncTaskSize, 1)));
  syncSessions_ =
      std::make_unique<db::BoundedQueue<std::unique_ptr<Session>>>(static_cast<size_t>(std::max(syncSessionCount, 1)));
  // Both queues must exist by now, since run uses them without a null check.
  runner_ = std::jthread([this](std::stop_token st) { run(st); });

  for (int32_t i = 0; i < syncSessionCount; ++i) {
    auto s = std::make_unique<Session>(dsnOf(cfg, cfg.Db), false);
    if (auto e = s->Ping()) log::Panicf("connect db {} error:{}", dbTarget, *e);
    syncSessions_->push(std::move(s));
  }
  log::Infof("db init to :{}", cfg.String());
  return true;
}

void Orm::run(std::stop_token st) {
  // The stop flag is tested after pop, so tasks still queued at Close are discarded: with one
  // running and three waiting, the running one finishes and the three never run.
  while (auto t = tasks_->pop()) {
    if (st.stop_requested()) break;
    // An exception leaving the thread function would end the process.
    try {
      (*t)->Run(*sess_);
    } catch (...) {
      log::Errorf("orm task run panic");
      util::LogStack();
    }
  }
  sess_.reset();
  {
    // Waits for a SingleSyncExe call in progress, whose function still uses the session.
    std::lock_guard lk(singleMu_);
    syncSingleSession_.reset();
  }
  // Closing first wakes callers waiting in Execute and makes pop return at once when empty. A
  // session still on loan is destroyed when its push is refused.
  syncSessions_->close();
  while (syncSessions_->size() > 0) {
    if (!syncSessions_->pop()) break;
  }
}

void Orm::Post(std::unique_ptr<IOrmTask> t) {
  if (!tasks_ || !tasks_->push(std::move(t))) log::Errorf("orm is not running: task dropped");
}

// The function must not call Execute again when the pool holds one session: the inner call would
// wait for the session the outer one keeps.
db::Err Orm::Execute(const SessionFn& f) {
  if (!syncSessions_) return db::Error{db::Error::Kind::Sql, 0, "orm is not initialised"};
  auto s = syncSessions_->pop();
  if (!s) return db::Error{db::Error::Kind::Sql, 0, "orm is closed"};
  struct PutBack {
    db::BoundedQueue<std::unique_ptr<Session>>& q;
    std::unique_ptr<Session>& s;
    ~PutBack() { q.push(std::move(s)); }
  } putBack{*syncSessions_, *s};
  return f(**s);
}

// The mutex is not recursive, so the function must not call SingleSyncExe itself.
db::Err Orm::SingleSyncExe(const SessionFn& f) {
  std::lock_guard lk(singleMu_);
  if (!syncSingleSession_) return db::Error{db::Error::Kind::Sql, 0, "orm is not running"};
  return f(*syncSingleSession_);
}

void Orm::Close() {
  // The first caller does the work, later ones return. The stop request precedes closing the
  // queue, or the runner could wake and go on with queued tasks.
  if (closed_.exchange(true)) return;
  log::Infof("gorm close");
  runner_.request_stop();
  if (tasks_) tasks_->close();
}

Orm& Default() {
  // Never deleted, so ~Orm does not run at process exit; Close has to be called to stop the
  // runner.
  static Orm* orm = new Orm;
  return *orm;
}

bool Init(const DbCfg& cfg, int32_t asyncTaskSize, int32_t syncSessionCount, const MigrateFn& migrate) {
  return Default().Init(cfg, asyncTaskSize, syncSessionCount, migrate);
}
void Post(std::unique_ptr<IOrmTask> t) { Default().Post(std::move(t)); }
db::Err Execute(const SessionFn& f) { return Default().Execute(f); }
db::Err SingleSyncExe(const SessionFn& f) { return Default().SingleSyncExe(f); }

}  // namespace com::database::orm
