/*
 * Starts and stops MariaDB servers through the scripts/db shell script and creates throwaway
 * databases on them. The script leaves a port file in the server's folder, and describe turns that
 * file and the environment's account settings into the DbServer that connections are built from.
 * SharedDb does this once per process, while PrivateDb owns a folder and its server and repeats it
 * on each Start. TestDatabase works on whichever server it is given.
 */
#include "testsupport/mariadb.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "com/log/log.h"
#include "testsupport/process.h"

namespace testsupport {

namespace {

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// Single quotes for the shell.
std::string shq(const std::string& s) {
  // A quote inside the text closes the string, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

DbServer describe(const std::filesystem::path& dir) {
  DbServer s;
  s.dir = dir;
  s.user = envOr("GAME_DB_USER", "game");
  s.password = envOr("GAME_DB_PASSWORD", "game-dev-password");
  std::ifstream f(dir / "port");
  // Read into a wider type so that the range check sees the real number; 70000 would otherwise
  // wrap to 4464 in 16 bits.
  unsigned port = 0;
  if (!(f >> port) || port == 0 || port > 65535) {
    throw std::runtime_error("no port file in " + dir.string() + " (is the server running?)");
  }
  s.port = static_cast<uint16_t>(port);
  return s;
}

}  // namespace

com::database::db::Dsn DbServer::Dsn(const std::string& db) const {
  return com::database::db::Dsn{.User = user, .Password = password, .Host = host, .Port = port, .Db = db};
}

bool RunDbScript(const std::filesystem::path& dir, const std::string& command) {
  // Test servers always take a free port of their own.
  std::string cmd = "env -u GAME_DB_PORT GAME_DB_DIR=" + shq(dir.string()) + " " + shq(SourceDir() + "/scripts/db") +
                    " " + command + " >&2";
  return std::system(cmd.c_str()) == 0;
}

DbServer StartDbServer(const std::filesystem::path& dir) {
  if (!RunDbScript(dir, "start")) throw std::runtime_error("MariaDB in " + dir.string() + " did not start");
  return describe(dir);
}

const DbServer& SharedDb() {
  // Initialised on the first call, with concurrent callers waiting for it. Failure aborts because
  // an exception would leave the static unset and make each later call try again.
  static const DbServer server = [] {
    const char* dir = std::getenv("GAME_DB_DIR");
    std::filesystem::path d =
        dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : std::filesystem::path(BuildDir()) / "mariadb";
    if (dir == nullptr && !RunDbScript(d, "start")) {
      std::fprintf(stderr, "cannot start the test MariaDB in %s\n", d.c_str());
      std::abort();
    }
    try {
      return describe(d);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "test MariaDB: %s\n", e.what());
      std::abort();
    }
  }();
  return server;
}

std::string UniqueDbName(std::string_view prefix) {
  static std::atomic<int> n{0};
  // Process IDs are reused and a server can outlive a test run, so a random number per process
  // lowers the chance of meeting a leftover name. A result looks like t_4121_77_1.
  static const unsigned salt = std::random_device{}() % 100000;
  return std::string(prefix) + "_" + std::to_string(::getpid()) + "_" + std::to_string(salt) + "_" +
         std::to_string(++n);
}

TestDatabase::TestDatabase(const DbServer& server, std::string_view prefix)
    : server_(server), name_(UniqueDbName(prefix)) {
  // This connection names no database, since the one to be used does not exist yet.
  com::database::db::Conn admin(server_.Dsn());
  if (auto e = admin.Exec("CREATE DATABASE `" + name_ + "`")) {
    throw std::runtime_error("create test database: " + e->Text());
  }
  conn_ = std::make_unique<com::database::db::Conn>(server_.Dsn(name_));
}

TestDatabase::~TestDatabase() {
  // The test's own handle is closed before the drop, which runs on a fresh connection. Its error
  // is ignored, as a destructor should not throw.
  conn_.reset();
  com::database::db::Conn admin(server_.Dsn());
  (void)admin.Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
}

void TestDatabase::Exec(const std::string& sql) {
  if (auto e = conn_->Exec(sql)) throw std::runtime_error(sql + ": " + e->Text());
}

PrivateDb::PrivateDb() {
  std::random_device rd;
  server_.dir = std::filesystem::temp_directory_path() /
                ("gamedb-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000));
  std::filesystem::create_directories(server_.dir);
  try {
    Start();
  } catch (...) {
    RunDbScript(server_.dir, "stop");
    std::error_code ec;
    std::filesystem::remove_all(server_.dir, ec);
    throw;
  }
}

PrivateDb::~PrivateDb() {
  RunDbScript(server_.dir, "stop");
  std::error_code ec;
  std::filesystem::remove_all(server_.dir, ec);
}

void PrivateDb::Start() { server_ = StartDbServer(server_.dir); }

int PrivateDb::Pid() const {
  std::ifstream f(server_.dir / "mysqld.pid");
  int pid = -1;
  if (!(f >> pid) || pid <= 0) return -1;
  return pid;
}

void PrivateDb::Stop() {
  if (!RunDbScript(server_.dir, "stop")) throw std::runtime_error("private MariaDB did not stop");
}

// `step` runs on the calling thread. With n = 40 the restart begins after step 10, and after step
// 20 the loop waits until Stop has returned; steps 21 to 39 then run while the server starts or is
// back. `n` must be at least 1, because joining a thread that was never started throws.
void PrivateDb::RestartDuring(int n, const std::function<void(int)>& step) {
  using namespace std::chrono_literals;
  std::thread restarter;
  std::atomic<bool> down{false};
  for (int i = 0; i < n; ++i) {
    step(i);
    if (i == n / 4) {
      restarter = std::thread([&] {
        Stop();
        // Set between Stop and Start, so the waiting loop is released while the server is down,
        // not once it is back.
        down = true;
        Start();
      });
    }
    while (i == n / 2 && !down) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(5ms);
  }
  restarter.join();
}

}  // namespace testsupport
