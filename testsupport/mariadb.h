// Test support: the MariaDB server of the test run, databases of one test, and private servers for
// tests that restart theirs. Servers are started and stopped with scripts/db.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "com/database/db/conn.h"

namespace testsupport {

// Endpoint and account of a test server. The password comes from GAME_DB_PASSWORD (or the
// scripts' default) and is never printed.
struct DbServer {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string user;
  std::string password;
  std::filesystem::path dir;

  // Parameters for a handle on `db` ("" for none).
  com::database::db::Dsn Dsn(const std::string& db = "") const;
};

// The server of this test run: the folder named by GAME_DB_DIR, which the CTest fixture started.
// Run by hand (no GAME_DB_DIR), the binary starts <build>/mariadb itself through scripts/db and
// leaves it running (scripts/db stop ends it). Aborts the test binary when no server can be had.
const DbServer& SharedDb();

// A database name unique to this process and call: "<prefix>_<pid>_<n>".
std::string UniqueDbName(std::string_view prefix);

// A database created for one test on `server` and dropped when this goes away.
class TestDatabase {
 public:
  explicit TestDatabase(const DbServer& server, std::string_view prefix = "t");
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  const DbServer& server() const { return server_; }
  com::database::db::Dsn Dsn() const { return server_.Dsn(name_); }
  // A handle on this database for setting up and checking; throws on SQL errors.
  void Exec(const std::string& sql);
  com::database::db::Conn& conn() { return *conn_; }

 private:
  DbServer server_;
  std::string name_;
  std::unique_ptr<com::database::db::Conn> conn_;
};

// A server of its own in a temporary folder, for tests that stop or restart it. Started by the
// constructor; stopped and removed by the destructor. Restarts keep the port.
class PrivateDb {
 public:
  PrivateDb();
  ~PrivateDb();
  PrivateDb(const PrivateDb&) = delete;
  PrivateDb& operator=(const PrivateDb&) = delete;

  const DbServer& server() const { return server_; }
  void Stop();
  void Start();
  // The running server's process ID (from its pid file), for freezing (SIGSTOP) or killing it;
  // -1 when there is none.
  int Pid() const;
  // Runs `step(i)` for i from 0 to n - 1, 5 ms apart, while the server is stopped and started
  // again on a thread of its own: the stop begins after step n / 4, and step n / 2 waits until it
  // has happened, so that the later steps meet the restart. Returns once the server is back.
  void RestartDuring(int n, const std::function<void(int)>& step);

 private:
  DbServer server_;
};

// Runs scripts/db with `command` for the server folder `dir`; true on exit code 0.
bool RunDbScript(const std::filesystem::path& dir, const std::string& command);

// Starts the server of the folder `dir` with scripts/db (a running one is left as it is) and
// describes it. Throws when it does not start.
DbServer StartDbServer(const std::filesystem::path& dir);

}  // namespace testsupport
