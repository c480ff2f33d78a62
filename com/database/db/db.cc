/*
 * Runs database work on two bounded queues, each drained in order by one thread with its own
 * connection, and lends a pooled connection to callers that work synchronously. A posted task is
 * counted, queued, popped by the runner and run; only the write queue repeats a task when the
 * connection was lost meanwhile. DB methods copy the shared pointer they need under the mutex and
 * wait only after releasing it, so a full queue does not block the other methods. Init publishes
 * the queues and the pool together, and Stop withdraws them before joining the runners.
 */
#include "com/database/db/db.h"

#include <fmt/chrono.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <stop_token>
#include <thread>

#include "com/database/db/queue.h"
#include "com/log/log.h"
#include "com/metrics/metrics.h"
#include "com/util/owner.h"
#include "com/util/stack.h"

namespace com::database::db {

namespace {

constexpr std::chrono::seconds kQueueConnLifetime{3600};
constexpr std::chrono::milliseconds kFirstRetryWait{100};
constexpr std::chrono::milliseconds kMaxRetryWait{2000};

com::metrics::HistogramFamily& taskSeconds = com::metrics::Default().AddHistogramFamily(
    "db_task_duration_seconds", "Time an SQL task ran on its runner, retries included, by queue.", {"queue"},
    com::metrics::IOBuckets());

}  // namespace

// One task queue with its runner and handle.
struct DB::TaskMgr {
  TaskMgr(std::string name, bool retryLost)
      : name(std::move(name)), retryLost(retryLost), seconds(taskSeconds.With({this->name})) {}

  const std::string name;
  // Write tasks whose statement failed on a lost connection run again, in order, until they get
  // through: a save must survive a database restart.
  const bool retryLost;
  com::metrics::Histogram& seconds;
  BoundedQueue<std::unique_ptr<IDBTask>> tasks{kTaskQueueSize};
  std::unique_ptr<Conn> Db;
  WaitGroup Cnt;
  std::mutex waitMu;
  std::condition_variable_any waitCv;
  // Declared last so that it is destroyed first: its destructor joins the thread while the members
  // that run uses still exist.
  std::jthread runner;

  Err init(const Dsn& dsn) {
    Db = std::make_unique<Conn>(dsn, Conn::Options{.maxLifetime = kQueueConnLifetime});
    if (auto e = Db->Ping()) {
      log::Errorf("ping db {} error:{}", dsn.Target(), *e);
      return e;
    }
    runner = std::jthread([this](std::stop_token st) { run(st); });
    return std::nullopt;
  }

  bool TryPost(std::unique_ptr<IDBTask> t) {
    Cnt.Add(1);
    if (tasks.try_push(std::move(t))) return true;
    Cnt.Done();
    return false;
  }

  void Post(std::unique_ptr<IDBTask> t) {
    // Counted before it is queued, so Close never misses a task posted before it was called.
    Cnt.Add(1);
    if (!tasks.push(std::move(t))) {
      Cnt.Done();
      log::Errorf("db {} queue stopped: task dropped", name);
    }
  }

  // An empty pop ends the loop. A task popped after a stop request is destroyed unrun, but still
  // counted as done so that a waiting Close can return.
  void run(std::stop_token st) {
    util::TaskScope task(this);
    while (!st.stop_requested()) {
      auto t = tasks.pop();
      if (!t) break;
      if (!st.stop_requested()) {
        const auto start = std::chrono::steady_clock::now();
        runTask(**t, st);
        seconds.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      Cnt.Done();
    }
  }

  // An exception leaving the thread function would end the process, so a throwing task is logged
  // and counts as run.
  void runOnce(IDBTask& t) {
    try {
      t.Run(*Db);
    } catch (...) {
      log::Errorf("db task run panic");
      util::LogStack();
    }
  }

  // Run reports nothing, so a lost connection is recognised by the handle's loss counter having
  // moved during the attempt. The whole task is then repeated, including statements that had
  // succeeded before or after the loss.
  void runTask(IDBTask& t, const std::stop_token& st) {
    auto wait = kFirstRetryWait;
    for (int attempt = 1;; ++attempt) {
      uint64_t lossesBefore = Db->Losses();
      runOnce(t);
      if (!retryLost || Db->Losses() == lossesBefore) return;
      if (st.stop_requested()) {
        log::Errorf("db {} runner stopped: a write task lost on a dropped connection was not retried", name);
        return;
      }
      log::Warnf("db connection lost: {} task runs again in {} (attempt {})", name, wait, attempt + 1);
      std::unique_lock lk(waitMu);
      // The predicate is always false, so only the timeout or a stop request ends the wait; a
      // spurious wake-up does not shorten it.
      waitCv.wait_for(lk, st, wait, [] { return false; });
      if (st.stop_requested()) return;
      // Doubles up to the cap: 100, 200, 400, 800, 1600, then 2000 ms for each further attempt.
      wait = std::min(wait * 2, kMaxRetryWait);
    }
  }

  // The stop request precedes closing the queue, so a runner woken by the close sees it and starts
  // no further task. The handle is freed only after the join, because the running task uses it.
  void stop() {
    ASSERT_NOT_ON_TASK(this, "the runner it stops");
    if (runner.joinable()) {
      runner.request_stop();
      tasks.close();
      runner.join();
    }
    tasks.close();
    // Tasks left behind were counted when posted; each needs its Done or a concurrent Close would
    // wait forever.
    while (tasks.size() > 0) {
      if (!tasks.pop()) break;
      Cnt.Done();
    }
    Db.reset();
  }
};

struct DB::Pool {
  explicit Pool(std::size_t size) : idle(size) {}
  BoundedQueue<std::unique_ptr<Conn>> idle;
};

DB::DB() = default;

DB::~DB() { Stop(); }

DB::QueueLens DB::QueueLengths() const {
  std::shared_ptr<TaskMgr> r, w;
  {
    std::lock_guard lk(mu_);
    r = rTask_;
    w = wTask_;
  }
  return QueueLens{r ? r->tasks.size() : 0, w ? w->tasks.size() : 0};
}

bool DB::Ready() const {
  std::lock_guard lk(mu_);
  return rTask_ != nullptr;
}

Err DB::Init(const std::string& usr, const std::string& pswd, const std::string& ip, uint16_t port,
             const std::string& dbName) {
  // The check and the final assignment lock separately, with the pings in between unlocked; two
  // calls to Init must therefore not overlap.
  if (Ready()) return Error{Error::Kind::Sql, 0, "db already initialised"};
  Dsn dsn{.User = usr, .Password = pswd, .Host = ip, .Port = port, .Db = dbName, .Charset = "utf8"};

  auto r = std::make_shared<TaskMgr>("read", false);
  if (auto e = r->init(dsn)) return e;
  auto w = std::make_shared<TaskMgr>("write", true);
  if (auto e = w->init(dsn)) {
    // The read runner already waits on its empty queue; stop closes that queue, which the thread's
    // own destructor would not do.
    r->stop();
    return e;
  }
  // The pooled handle connects when first used; it has no lifetime limit and is not pinged here.
  constexpr std::size_t kPoolSize = 1;
  auto pool = std::make_shared<Pool>(kPoolSize);
  for (std::size_t i = 0; i < kPoolSize; ++i) pool->idle.push(std::make_unique<Conn>(dsn));

  std::lock_guard lk(mu_);
  rTask_ = std::move(r);
  wTask_ = std::move(w);
  conns_ = std::move(pool);
  return std::nullopt;
}

void DB::Read(std::unique_ptr<IDBTask> t) {
  std::shared_ptr<TaskMgr> q;
  {
    std::lock_guard lk(mu_);
    q = rTask_;
  }
  if (!q) {
    log::Errorf("db is not open: read task dropped");
    return;
  }
  q->Post(std::move(t));
}

bool DB::TryRead(std::unique_ptr<IDBTask> t) {
  std::shared_ptr<TaskMgr> q;
  {
    std::lock_guard lk(mu_);
    q = rTask_;
  }
  return q && q->TryPost(std::move(t));
}

void DB::Write(std::unique_ptr<IDBTask> t) {
  std::shared_ptr<TaskMgr> q;
  {
    std::lock_guard lk(mu_);
    q = wTask_;
  }
  if (!q) {
    log::Errorf("db is not open: write task dropped");
    return;
  }
  q->Post(std::move(t));
}

void DB::RunWithPooledHandle(const std::function<void(Conn&)>& f) {
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard lk(mu_);
    pool = conns_;
  }
  if (!pool) {
    log::Errorf("db is not open: sync exe skipped");
    return;
  }
  // With one handle in the pool, an f that calls this method again would wait for the handle it
  // holds itself.
  auto conn = pool->idle.pop();
  if (!conn) return;
  try {
    f(**conn);
  } catch (const std::exception& e) {
    util::LogStack();
    log::Errorf("sync exe panic:{}", e.what());
  } catch (...) {
    util::LogStack();
    log::Errorf("sync exe panic:{}", "unknown failure");
  }
  pool->idle.push(std::move(*conn));
}

void DB::Close() {
  std::shared_ptr<TaskMgr> w;
  {
    std::lock_guard lk(mu_);
    w = wTask_;
  }
  if (w) {
    ASSERT_NOT_ON_TASK(w.get(), "the write runner (it would wait for itself)");
    w->Cnt.Wait();
  }
}

void DB::Stop() {
  std::shared_ptr<TaskMgr> r, w;
  std::shared_ptr<Pool> pool;
  {
    // Moving the pointers out makes later posts see a closed database and a second Stop find
    // nothing to do.
    std::lock_guard lk(mu_);
    r = std::move(rTask_);
    w = std::move(wTask_);
    pool = std::move(conns_);
  }
  if (r) r->stop();
  if (w) w->stop();
  if (pool) pool->idle.close();
}

DB& Mgr() {
  // Never destroyed: runners may still be in a task while the process exits.
  static DB* mgr = new DB;
  return *mgr;
}

Err Init(const std::string& usr, const std::string& pswd, const std::string& ip, uint16_t port,
         const std::string& dbName) {
  return Mgr().Init(usr, pswd, ip, port, dbName);
}
void Read(std::unique_ptr<IDBTask> t) { Mgr().Read(std::move(t)); }
void Write(std::unique_ptr<IDBTask> t) { Mgr().Write(std::move(t)); }
bool TryRead(std::unique_ptr<IDBTask> t) { return Mgr().TryRead(std::move(t)); }
void RunWithPooledHandle(const std::function<void(Conn&)>& f) { Mgr().RunWithPooledHandle(f); }

}  // namespace com::database::db
