/*
 * Exercises the connection handle, the two task queues and the request batch, for the most part
 * against a live server. Several queue tests hold a runner inside a task with a latch, so that
 * what waits behind it is known exactly, and a short sleep gives a call that should block time to
 * go wrong. Tasks often capture locals by reference and run on another thread, so such a test
 * waits with Close or Stop before those locals go out of scope. Write order is checked through an
 * auto-increment column, which records the order of the inserts.
 */
#include "com/database/db/db.h"
#include "com/database/db/batch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include "com/database/db/testing.h"
#include "com/log/log.h"
#include "com/metrics/testing.h"
#include "testsupport/log_capture.h"
#include "testsupport/mariadb.h"
#include "testsupport/process.h"

namespace com::database::db {
namespace {

using namespace std::chrono_literals;
using testsupport::SharedDb;
using testsupport::TestDatabase;

// A task made of a function.
using testing::Task;

// A loopback port with nothing listening on it.
uint16_t deadPort() { return static_cast<uint16_t>(testsupport::FreePort()); }

// The server gives each session its own id, so a changed id proves that the handle opened a new
// connection. On failure it returns 0 and marks the test failed.
uint64_t connectionId(Conn& c) {
  uint64_t id = 0;
  auto e = c.QueryRow("SELECT CONNECTION_ID()", {}, id);
  EXPECT_FALSE(e) << e->Text();
  return id;
}

Err initOn(DB& db, const TestDatabase& d) {
  const auto& s = d.server();
  return db.Init(s.user, s.password, s.host, s.port, d.name());
}

TEST(Conn, ValuesRoundTripThroughBoundParameters) {
  TestDatabase d(SharedDb());
  d.Exec("CREATE TABLE t (id int unsigned PRIMARY KEY, n bigint, s varchar(255), b longblob)");
  const std::string nasty = "x'); DROP TABLE t; -- \\ \" `";
  // The length is given because the first of the five bytes is zero; without it the string would
  // end up empty.
  const std::string blob("\0\xff\x01'\\", 5);
  Conn& c = d.conn();
  uint64_t affected = 0;
  // 4294967295 is the largest uint32, above the signed 32-bit range, so it would come back wrong
  // if it were bound as a signed 32-bit value.
  ASSERT_FALSE(c.Exec("INSERT INTO t VALUES (?, ?, ?, ?)",
                      {uint32_t{4294967295u}, int64_t{-5}, nasty, Arg::Bytes(blob)}, &affected));
  EXPECT_EQ(affected, 1u);
  // Sets NULL against the empty string: the null pointer and the empty optional bind as NULL,
  // while s must come back as a string of length 0.
  ASSERT_FALSE(c.Exec("INSERT INTO t VALUES (?, ?, ?, ?)", {1, nullptr, "", Arg::Bytes(std::optional<std::string>())}));

  Rows rows;
  ASSERT_FALSE(c.Query("SELECT * FROM t ORDER BY id", {}, rows));
  ASSERT_EQ(rows.size(), 2u);
  uint32_t id = 0;
  std::optional<int64_t> n;
  std::string s;
  std::optional<std::string> b;
  ASSERT_FALSE(rows[0].Scan(id, n, s, b));
  EXPECT_EQ(id, 1u);
  EXPECT_FALSE(n.has_value());
  EXPECT_EQ(s, "");
  EXPECT_FALSE(b.has_value()) << "a NULL blob reads as absent";
  ASSERT_FALSE(rows[1].Scan(id, n, s, b));
  EXPECT_EQ(id, 4294967295u);
  EXPECT_EQ(n, -5);
  EXPECT_EQ(s, nasty);
  EXPECT_EQ(b, blob);

  // The same statement again comes from the connection's prepared statements.
  ASSERT_FALSE(c.QueryRow("SELECT s FROM t WHERE id = ?", {1}, s));
  // The text is the same but the argument is now unsigned after a signed one, so the parameter
  // type must be bound anew for each run.
  ASSERT_FALSE(c.QueryRow("SELECT s FROM t WHERE id = ?", {4294967295u}, s));
  EXPECT_EQ(s, nasty);
}

TEST(Conn, ReadFailuresAreErrorsOfTheirKind) {
  TestDatabase d(SharedDb());
  d.Exec("CREATE TABLE t (a int, b bigint, s varchar(10))");
  // 4294967296 is 2^32, one more than a uint32 holds; with -1 the row covers both ends of the
  // range.
  d.Exec("INSERT INTO t VALUES (-1, 4294967296, NULL)");
  Conn& c = d.conn();
  uint32_t u = 0;
  std::string s;
  int64_t i = 0;

  struct Case {
    const char* name;
    std::function<Err()> read;
    Error::Kind kind;
  } cases[] = {
      {"negative into uint32", [&] { return c.QueryRow("SELECT a FROM t", {}, u); }, Error::Kind::Scan},
      {"above 32 bits into uint32", [&] { return c.QueryRow("SELECT b FROM t", {}, u); }, Error::Kind::Scan},
      {"NULL into string", [&] { return c.QueryRow("SELECT s FROM t", {}, s); }, Error::Kind::Scan},
      {"fewer receivers than columns", [&] { return c.QueryRow("SELECT a, b FROM t", {}, i); }, Error::Kind::Scan},
      {"no row", [&] { return c.QueryRow("SELECT a FROM t WHERE a = ?", {7}, i); }, Error::Kind::NoRows},
      {"missing table", [&] { return c.QueryRow("SELECT a FROM nope WHERE a = ?", {1}, i); }, Error::Kind::Sql},
      {"wrong argument count",
       [&] {
         return c.Exec("DELETE FROM t WHERE a = ?", {1, 2});
       },
       Error::Kind::Sql},
  };
  for (const auto& k : cases) {
    Err e = k.read();
    ASSERT_TRUE(e) << k.name;
    EXPECT_EQ(e->kind, k.kind) << k.name << ": " << e->Text();
  }
  EXPECT_EQ(c.Losses(), 0u);
  ASSERT_FALSE(c.QueryRow("SELECT b FROM t", {}, i)) << "the handle still works";
  EXPECT_EQ(i, 4294967296);
}

TEST(Conn, ReopensWhenTheServerClosedTheConnection) {
  TestDatabase d(SharedDb());
  Conn c(d.Dsn());
  uint64_t first = connectionId(c);
  d.Exec("KILL CONNECTION " + std::to_string(first));
  // The server has dropped the idle connection: the next statement runs on a new one.
  uint64_t second = 0;
  // The kill may still be taking effect, so a failed query is tried again for up to about a
  // second, 50 times 20 ms; second stays 0 until one succeeds.
  for (int i = 0; i < 50 && second == 0; ++i) {
    auto e = c.QueryRow("SELECT CONNECTION_ID()", {}, second);
    if (e) std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
}

TEST(Conn, UnreachableServerIsAConnectionLoss) {
  auto dsn = SharedDb().Dsn();
  dsn.Port = deadPort();
  Conn c(dsn);
  Err e = c.Ping();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->ConnectionLost()) << e->Text();
  // The single failed connect counts as one loss, which is how the write runner would notice it.
  EXPECT_EQ(c.Losses(), 1u);
  EXPECT_FALSE(c.Connected());

  // Port is 64 bits wide, so 70000 arrives unchanged and is refused; cut to 16 bits it would be
  // 4464, a valid port.
  dsn.Port = 70000;
  Conn bad(dsn);
  e = bad.Ping();
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->ConnectionLost()) << "a port beyond 16 bits is a setting error, not a loss";
}

TEST(Conn, ConnectionOlderThanItsLifetimeIsReplaced) {
  TestDatabase d(SharedDb());
  Conn c(d.Dsn(), Conn::Options{.maxLifetime = std::chrono::seconds(1)});
  uint64_t first = connectionId(c);
  EXPECT_EQ(connectionId(c), first);
  std::this_thread::sleep_for(1100ms);
  EXPECT_NE(connectionId(c), first);
}

TEST(DB, InitAgainstUnreachableServerFailsAtTheReadPingWithoutShowingThePassword) {
  com::log::SetLevel(6);
  testsupport::LogCapture log;
  DB db;
  uint16_t port = deadPort();
  // The read queue is pinged first, so its ping line is the one logged and the write queue is
  // never made.
  Err e = db.Init("someone", "pw-that-must-not-show", "127.0.0.1", port, "gamedb");
  ASSERT_TRUE(e);
  EXPECT_FALSE(db.Ready());
  std::string text = log.Text();
  EXPECT_NE(text.find(fmt::format("ping db someone@tcp(127.0.0.1:{})/gamedb error:", port)), std::string::npos) << text;
  EXPECT_EQ(text.find("pw-that-must-not-show"), std::string::npos) << text;
  // Nothing runs, nothing crashes.
  std::atomic<bool> ran{false};
  // After the failed Init there is no queue and no pool, so both functions are dropped and Close
  // has nothing to wait for.
  db.Read(Task([&](Conn&) { ran = true; }));
  db.RunWithPooledHandle([&](Conn&) { ran = true; });
  db.Close();
  EXPECT_FALSE(ran);
}

TEST(DB, WriteTasksRunInOrderPastAFailingTaskAndCloseWaitsForThem) {
  TestDatabase d(SharedDb());
  d.Exec("CREATE TABLE seq (id int AUTO_INCREMENT PRIMARY KEY, n int)");
  DB db;
  ASSERT_FALSE(initOn(db, d));
  for (int i = 0; i < 300; ++i) {
    // Queued between inserts 149 and 150: the runner must swallow the exception and go on with the
    // next task.
    if (i == 150) db.Write(Task([](Conn&) { throw std::runtime_error("task failure"); }));
    db.Write(Task([i](Conn& c) { ASSERT_FALSE(c.Exec("INSERT INTO seq (n) VALUES (?)", {i})); }));
  }
  db.Close();
  Rows rows;
  ASSERT_FALSE(d.conn().Query("SELECT n FROM seq ORDER BY id", {}, rows));
  ASSERT_EQ(rows.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    int32_t n = -1;
    ASSERT_FALSE(rows[i].Scan(n));
    ASSERT_EQ(n, i);
  }
}

TEST(DB, CloseDoesNotWaitForReads) {
  TestDatabase d(SharedDb());
  DB db;
  ASSERT_FALSE(initOn(db, d));
  // The blocked read outlives the test's frame (Close leaves it behind): it holds its latch itself.
  auto release = std::make_shared<std::latch>(1);
  db.Read(Task([release](Conn&) { release->wait(); }));
  db.Read(Task([](Conn&) {}));
  db.Close();  // would never return if it waited for the blocked read
  // Frees the runner; otherwise the destructor's Stop would wait forever to join it.
  release->count_down();
}

TEST(DB, PosterWaitsWhileTheQueueHoldsAThousandTasks) {
  TestDatabase d(SharedDb());
  DB db;
  ASSERT_FALSE(initOn(db, d));
  std::latch started(1), release(1);
  db.Write(Task([&](Conn&) {
    started.count_down();
    release.wait();
  }));
  // Once the first task runs it has left the queue, so the 1000 posts that follow fill it exactly
  // without blocking.
  started.wait();
  for (size_t i = 0; i < kTaskQueueSize; ++i) db.Write(Task([](Conn&) {}));
  std::atomic<bool> posted{false};
  std::thread poster([&] {
    db.Write(Task([](Conn&) {}));
    posted = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(posted) << "the 1001st waiting task was taken";
  release.count_down();
  poster.join();
  EXPECT_TRUE(posted);
  // The first task uses the latches above, which are destroyed before db, so it must be done by
  // here.
  db.Close();
}

// The metrics page reads queue lengths and task times per queue.
TEST(DB, QueueLengthsAndTaskTimesArePerQueue) {
  using metrics::testing::DefaultSample;
  DB db;
  EXPECT_EQ(db.QueueLengths().read, 0u);  // not open
  TestDatabase d(SharedDb());
  ASSERT_FALSE(initOn(db, d));
  // The metrics are shared by the whole process, so other tests may have added to them; only the
  // difference from here counts.
  const double reads0 = DefaultSample("db_task_duration_seconds_count{queue=\"read\"}");
  const double writes0 = DefaultSample("db_task_duration_seconds_count{queue=\"write\"}");

  std::latch started(1), release(1);
  db.Write(Task([&](Conn&) {
    started.count_down();
    release.wait();
  }));
  started.wait();
  for (int i = 0; i < 5; ++i) db.Write(Task([](Conn&) {}));
  // The blocked task is running, not waiting, so five of the six count.
  EXPECT_EQ(db.QueueLengths().write, 5u);
  EXPECT_EQ(db.QueueLengths().read, 0u);
  release.count_down();
  db.Close();
  EXPECT_EQ(db.QueueLengths().write, 0u);

  std::promise<void> second;
  db.Read(Task([](Conn& c) { connectionId(c); }));
  db.Read(Task([&](Conn&) { second.set_value(); }));
  // Stop drops tasks still queued, so both reads must have begun before it is called.
  second.get_future().wait();
  db.Stop();  // the runner has recorded its last task when it ends

  // One blocked write plus five empty ones.
  EXPECT_EQ(DefaultSample("db_task_duration_seconds_count{queue=\"write\"}") - writes0, 6);
  EXPECT_EQ(DefaultSample("db_task_duration_seconds_count{queue=\"read\"}") - reads0, 2);
}

TEST(DB, RunWithPooledHandleSharesOneHandleAndSurvivesAThrowingFunction) {
  TestDatabase d(SharedDb());
  DB db;
  ASSERT_FALSE(initOn(db, d));
  std::latch inFirst(1), release(1);
  std::thread first([&] {
    db.RunWithPooledHandle([&](Conn&) {
      inFirst.count_down();
      release.wait();
    });
  });
  // The pool's one handle is now in use, so the second caller has to wait.
  inFirst.wait();
  std::atomic<bool> secondRan{false};
  std::thread second([&] { db.RunWithPooledHandle([&](Conn&) { secondRan = true; }); });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(secondRan) << "two callers had a handle at once";
  release.count_down();
  first.join();
  second.join();
  EXPECT_TRUE(secondRan);

  {
    testsupport::LogCapture log;
    db.RunWithPooledHandle([](Conn&) { throw std::runtime_error("boom"); });
    EXPECT_NE(log.Text().find("sync exe panic:boom"), std::string::npos);
  }
  std::string name;
  // Would wait forever if the throwing function had kept the handle.
  db.RunWithPooledHandle([&](Conn& c) { ASSERT_FALSE(c.QueryRow("SELECT DATABASE()", {}, name)); });
  EXPECT_EQ(name, d.name());
}

TEST(DB, StatementErrorsThatAreNotConnectionLossesAreNotRetried) {
  TestDatabase d(SharedDb());
  DB db;
  ASSERT_FALSE(initOn(db, d));
  std::atomic<int> runs{0};
  db.Write(Task([&](Conn& c) {
    ++runs;
    // A missing table is refused by the server without a loss, so even the retrying queue runs the
    // task once.
    EXPECT_TRUE(c.Exec("INSERT INTO missing_table VALUES (?)", {1}));
  }));
  db.Close();
  EXPECT_EQ(runs, 1);
}

// The write runner keeps every write through a restart of the server: statements that failed on
// the dropped connection run again, in order, once the server is back.
TEST(DB, WritesSurviveAServerRestartInOrder) {
  // A server of its own, because restarting the shared one would disturb other tests.
  testsupport::PrivateDb server;
  TestDatabase d(server.server());
  // UNIQUE turns a repeat of an insert that had taken effect into error 1062 instead of a second
  // row.
  d.Exec("CREATE TABLE seq (id int AUTO_INCREMENT PRIMARY KEY, n int UNIQUE)");
  DB db;
  ASSERT_FALSE(initOn(db, d));
  constexpr int kWrites = 400;
  std::atomic<int> executed{0};
  server.RestartDuring(kWrites, [&](int i) {
    db.Write(Task([i, &executed](Conn& c) {
      ++executed;
      Err e = c.Exec("INSERT INTO seq (n) VALUES (?)", {i});
      // A retried insert that had in fact gone through meets its own row (1062): no loss.
      if (e && !e->ConnectionLost() && e->Code != 1062) ADD_FAILURE() << "write " << i << ": " << e->Text();
    }));
  });
  db.Close();
  // Each write runs once without a loss, making 400; a higher count means at least one was
  // repeated.
  EXPECT_GT(executed.load(), kWrites) << "no write met the restart; the test proved nothing";
  Rows rows;
  ASSERT_FALSE(d.conn().Query("SELECT n FROM seq ORDER BY id", {}, rows));
  ASSERT_EQ(rows.size(), static_cast<size_t>(kWrites));
  for (int i = 0; i < kWrites; ++i) {
    int32_t n = -1;
    ASSERT_FALSE(rows[i].Scan(n));
    ASSERT_EQ(n, i);
  }
}

// A burst joins the one waiting task; a task dropped unrun (refused, or its queue stopped) drops
// its requests and lets the next request queue a task again, instead of leaving every later one
// waiting for a task that will never run.
TEST(Batch, RequestsJoinTheWaitingTaskAndADroppedTaskDoesNotStrandTheNext) {
  // Stands in for a task queue: posted tasks lie here until the test runs them by hand, so each
  // step is on one thread.
  std::vector<std::unique_ptr<IDBTask>> queue;
  bool refuse = false;
  std::vector<std::vector<int>> ran;
  Batch<int> b([&](Conn&, std::vector<int>& v) { ran.push_back(v); },
               [&](std::unique_ptr<IDBTask> t) {
                 if (refuse) return false;
                 queue.push_back(std::move(t));
                 return true;
               },
               3);
  Conn conn(SharedDb().Dsn());  // not opened: the batch never touches it
  EXPECT_TRUE(b.Add(1));
  EXPECT_TRUE(b.Add(2));
  EXPECT_TRUE(b.Add(3));
  EXPECT_FALSE(b.Add(4)) << "three wait already";
  ASSERT_EQ(queue.size(), 1u) << "one task for the burst";
  queue[0]->Run(conn);
  EXPECT_EQ(ran, (std::vector<std::vector<int>>{{1, 2, 3}}));

  EXPECT_TRUE(b.Add(5));
  ASSERT_EQ(queue.size(), 2u) << "the batch was taken: a new task";
  queue.pop_back();  // its queue stopped: the task is destroyed unrun
  EXPECT_TRUE(b.Add(6));
  ASSERT_EQ(queue.size(), 2u) << "a new task, not one waiting for the dropped task";
  refuse = true;
  // Returns true although posting is now refused, because the task for 6 is already queued and
  // nothing needs posting.
  EXPECT_TRUE(b.Add(7)) << "joins the task that waits";
  queue[1]->Run(conn);
  EXPECT_EQ(ran.back(), (std::vector<int>{6, 7})) << "5 went with its dropped task";
  EXPECT_FALSE(b.Add(8)) << "the queue refuses the task";
  refuse = false;
  EXPECT_TRUE(b.Add(9));
  ASSERT_EQ(queue.size(), 3u);
  queue[2]->Run(conn);
  EXPECT_EQ(ran.back(), (std::vector<int>{9})) << "8 was dropped with its refused task";
}

TEST(Batch, InListsArePaddedToPowersOfTwo) {
  // Placeholders writes exactly the count it is given; rounding up is left to PaddedSize.
  EXPECT_EQ(Placeholders(1), "(?)");
  EXPECT_EQ(Placeholders(3), "(?,?,?)");
  // Rounding 200 up to 256 lets lists of many lengths share one statement text, and with it one
  // prepared statement per connection.
  for (auto [n, padded] : std::vector<std::pair<size_t, size_t>>{{1, 1}, {2, 2}, {3, 4}, {200, 256}, {256, 256}}) {
    EXPECT_EQ(PaddedSize(n), padded) << n;
  }
}

}  // namespace
}  // namespace com::database::db
