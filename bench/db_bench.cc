// Role logins and saves through the SQL runners, against the same statements issued by a bare
// Connector/C loop on the same server in the same run.
//
// Starts a MariaDB of its own (scripts/db, folder <build>/bench-mariadb), runs every case a few
// rounds in alternating blocks of both sides, stops the server, prints the table and ends with
// "db: ratio R" = new-account logins per second through the read runner / raw loop.
// Options: --n N (operations per case and round, default 3000), --rounds R (default 3),
//          --keep (leave the server running).
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "com/database/db/db.h"
#include "com/database/orm/orm.h"
#include "com/log/log.h"
#include "game/logic/role/role_db.h"
#include "game/logic/role/role_saver.h"
#include "game/online/role.h"
#include "testsupport/mariadb.h"
#include "testsupport/process.h"

namespace {

namespace db = com::database::db;
namespace orm = com::database::orm;
namespace role = game::logic::role;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "db bench: %s\n", what.c_str());
  std::exit(1);
}

// A role's data as a player who has played a while has it.
pb::MsgPlayerData playerData(uint32_t guid, const std::string& acc) {
  pb::MsgPlayerData d;
  d.set_guid(guid);
  d.set_account(acc);
  d.set_level(30);
  d.set_exp(12345);
  d.set_name("player" + std::to_string(guid));
  for (uint32_t i = 1; i <= 20; ++i) (*d.mutable_items())[1000 + i] = i * 3;
  for (uint32_t i = 1; i <= 6; ++i) {
    auto& h = (*d.mutable_heros())[i];
    h.set_guid(i);
  }
  return d;
}

// ---- the yardstick: Connector/C with statements prepared once ----

struct RawStmt {
  MYSQL_STMT* st = nullptr;
  RawStmt(MYSQL* m, const char* sql) {
    st = mysql_stmt_init(m);
    if (mysql_stmt_prepare(st, sql, std::strlen(sql)) != 0) fail(std::string("prepare: ") + mysql_stmt_error(st));
  }
  ~RawStmt() { mysql_stmt_close(st); }
};

class Raw {
 public:
  Raw(const testsupport::DbServer& s, const std::string& dbName) {
    m_ = mysql_init(nullptr);
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m_, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(m_, MYSQL_SET_CHARSET_NAME, "utf8");
    if (mysql_real_connect(m_, s.host.c_str(), s.user.c_str(), s.password.c_str(), dbName.c_str(), s.port, nullptr,
                           0) == nullptr) {
      fail(std::string("raw connect: ") + mysql_error(m_));
    }
    sel_ = std::make_unique<RawStmt>(m_, "SELECT * FROM role_in_db WHERE acc = ?");
    ins_ = std::make_unique<RawStmt>(m_, "INSERT INTO role_in_db (guid, acc, name, level) VALUES (?, ?, ?, ?)");
    upd_ = std::make_unique<RawStmt>(m_, "UPDATE role_in_db SET name = ?, level = ?, data = ? WHERE guid = ?");
  }
  ~Raw() {
    sel_.reset();
    ins_.reset();
    upd_.reset();
    mysql_close(m_);
  }

  // SELECT by account; true when a row came back.
  bool select(const std::string& acc) {
    MYSQL_BIND p{};
    unsigned long len = acc.size();
    p.buffer_type = MYSQL_TYPE_STRING;
    p.buffer = const_cast<char*>(acc.data());
    p.buffer_length = len;
    p.length = &len;
    MYSQL_STMT* st = sel_->st;
    if (mysql_stmt_bind_param(st, &p) != 0 || mysql_stmt_execute(st) != 0) fail(mysql_stmt_error(st));
    uint64_t guid = 0, level = 0;
    char accBuf[256], nameBuf[256];
    unsigned long lens[5] = {};
    my_bool nulls[5] = {};
    MYSQL_BIND r[5] = {};
    r[0].buffer_type = MYSQL_TYPE_LONGLONG;
    r[0].buffer = &guid;
    r[0].is_unsigned = 1;
    r[1].buffer_type = MYSQL_TYPE_STRING;
    r[1].buffer = accBuf;
    r[1].buffer_length = sizeof accBuf;
    r[2].buffer_type = MYSQL_TYPE_STRING;
    r[2].buffer = nameBuf;
    r[2].buffer_length = sizeof nameBuf;
    r[3].buffer_type = MYSQL_TYPE_LONGLONG;
    r[3].buffer = &level;
    r[3].is_unsigned = 1;
    r[4].buffer_type = MYSQL_TYPE_BLOB;
    r[4].buffer = blob_.data();
    r[4].buffer_length = blob_.size();
    for (int i = 0; i < 5; ++i) {
      r[i].length = &lens[i];
      r[i].is_null = &nulls[i];
    }
    if (mysql_stmt_bind_result(st, r) != 0 || mysql_stmt_store_result(st) != 0) fail(mysql_stmt_error(st));
    int rc = mysql_stmt_fetch(st);
    bool found = rc == 0 || rc == MYSQL_DATA_TRUNCATED;
    mysql_stmt_free_result(st);
    return found;
  }

  void insert(uint32_t guid, const std::string& acc) {
    std::string name = std::to_string(guid);
    uint64_t g = guid, level = 1;
    unsigned long accLen = acc.size(), nameLen = name.size();
    MYSQL_BIND p[4] = {};
    p[0].buffer_type = MYSQL_TYPE_LONGLONG;
    p[0].buffer = &g;
    p[0].is_unsigned = 1;
    p[1].buffer_type = MYSQL_TYPE_STRING;
    p[1].buffer = const_cast<char*>(acc.data());
    p[1].length = &accLen;
    p[2].buffer_type = MYSQL_TYPE_STRING;
    p[2].buffer = name.data();
    p[2].length = &nameLen;
    p[3].buffer_type = MYSQL_TYPE_LONGLONG;
    p[3].buffer = &level;
    p[3].is_unsigned = 1;
    if (mysql_stmt_bind_param(ins_->st, p) != 0 || mysql_stmt_execute(ins_->st) != 0) fail(mysql_stmt_error(ins_->st));
  }

  void update(uint32_t guid, const std::string& name, uint32_t level, const std::string& data) {
    uint64_t g = guid, l = level;
    unsigned long nameLen = name.size(), dataLen = data.size();
    MYSQL_BIND p[4] = {};
    p[0].buffer_type = MYSQL_TYPE_STRING;
    p[0].buffer = const_cast<char*>(name.data());
    p[0].length = &nameLen;
    p[1].buffer_type = MYSQL_TYPE_LONGLONG;
    p[1].buffer = &l;
    p[1].is_unsigned = 1;
    p[2].buffer_type = MYSQL_TYPE_BLOB;
    p[2].buffer = const_cast<char*>(data.data());
    p[2].length = &dataLen;
    p[3].buffer_type = MYSQL_TYPE_LONGLONG;
    p[3].buffer = &g;
    p[3].is_unsigned = 1;
    if (mysql_stmt_bind_param(upd_->st, p) != 0 || mysql_stmt_execute(upd_->st) != 0) fail(mysql_stmt_error(upd_->st));
  }

 private:
  MYSQL* m_ = nullptr;
  std::unique_ptr<RawStmt> sel_, ins_, upd_;
  std::vector<char> blob_ = std::vector<char>(1 << 16);
};

// ---- ours: the runners ----

class Results {
 public:
  // Wakes the waiter only when its count is reached: a wake-up per result would cost the runner
  // its core on a busy machine and measure the harness instead.
  void add() {
    std::lock_guard lk(mu_);
    if (++n_ >= target_) cv_.notify_all();
  }
  void waitFor(long n) {
    std::unique_lock lk(mu_);
    target_ = n;
    cv_.wait(lk, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long n_ = 0;
  long target_ = 0;
};

double rate(long n, Clock::duration d) { return n / std::chrono::duration<double>(d).count(); }

std::vector<std::string> accounts(const std::string& prefix, int n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

struct Options {
  int n = 3000;
  int rounds = 3;
  bool keep = false;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--n" && i + 1 < argc) {
      o.n = std::atoi(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      o.rounds = std::atoi(argv[++i]);
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      fail("unknown option " + a);
    }
  }
  return o;
}

// A private MariaDB with an empty database `dbName` holding the role tables.
testsupport::DbServer startDatabase(const std::filesystem::path& dir, const std::string& dbName) {
  std::filesystem::create_directories(dir);
  testsupport::DbServer s;
  try {
    s = testsupport::StartDbServer(dir);
  } catch (const std::exception& e) {
    fail(std::string("cannot start MariaDB: ") + e.what());
  }
  db::Conn admin(s.Dsn());
  if (auto e = admin.Exec("DROP DATABASE IF EXISTS " + dbName)) fail(e->Text());
  if (auto e = admin.Exec("CREATE DATABASE " + dbName)) fail(e->Text());
  orm::Session sess(s.Dsn(dbName), false);
  if (auto e = orm::AutoMigrate(sess, role::RoleInDb::Model())) fail(e->Text());
  if (auto e = orm::AutoMigrate(sess, role::RoleOwner::Model())) fail(e->Text());
  return s;
}

// Each case alternates blocks of the raw loop and of the runner, so that both meet the same
// machine: the figures are total operations over total time of each side.
constexpr int kBlock = 250;

struct Totals {
  const char* name;
  long ops = 0;
  Clock::duration ours{}, raw{};
};

void timed(Clock::duration& into, const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  into += Clock::now() - t0;
}

// Runs the three cases side by side, round after round.
class Cases {
 public:
  Cases(Raw& raw, Results& results) : raw_(raw), results_(results) {}

  void round(int r, int n) {
    auto rawAccs = accounts("raw" + std::to_string(r) + "_", n);
    auto ourAccs = accounts("our" + std::to_string(r) + "_", n);
    std::vector<uint32_t> rawGuids = newAccounts(rawAccs, ourAccs);
    std::vector<uint32_t> ourGuids;
    for (int i = 0; i < n; ++i) ourGuids.push_back(role::LastIssuedGuid - n + 1 + i);
    saves(rawGuids, ourGuids, ourAccs);
    existingAccounts(rawAccs, ourAccs);
  }

  Totals newRow{"new-account logins"}, oldRow{"existing-account logins"}, saveRow{"saves"};

 private:
  // New accounts: select (no row), insert, select again. Returns the raw side's guids.
  std::vector<uint32_t> newAccounts(const std::vector<std::string>& rawAccs, const std::vector<std::string>& ourAccs) {
    const int n = int(rawAccs.size());
    std::vector<uint32_t> rawGuids;
    for (int from = 0; from < n; from += kBlock) {
      int to = std::min(n, from + kBlock);
      timed(newRow.raw, [&] {
        for (int i = from; i < to; ++i) {
          if (raw_.select(rawAccs[i])) fail("raw account exists");
          raw_.insert(++rawGuid_, rawAccs[i]);
          rawGuids.push_back(rawGuid_);
          if (!raw_.select(rawAccs[i])) fail("raw row missing");
        }
      });
      timed(newRow.ours, [&] { loadRoles(ourAccs, from, to); });
    }
    newRow.ops += n;
    return rawGuids;
  }

  // Saves of the roles just made, with a played-in blob (ours encodes it per save).
  void saves(const std::vector<uint32_t>& rawGuids, const std::vector<uint32_t>& ourGuids,
             const std::vector<std::string>& ourAccs) {
    const int n = int(ourGuids.size());
    std::vector<std::shared_ptr<game::online::Role>> roles;
    for (int i = 0; i < n; ++i) {
      auto ro = std::make_shared<game::online::Role>();
      ro->Guid = ourGuids[i];
      ro->Acc = ourAccs[i];
      ro->Data = std::make_shared<pb::MsgPlayerData>(playerData(ro->Guid, ro->Acc));
      roles.push_back(std::move(ro));
    }
    for (int from = 0; from < n; from += kBlock) {
      int to = std::min(n, from + kBlock);
      timed(saveRow.raw, [&] {
        for (int i = from; i < to; ++i) raw_.update(rawGuids[i], "p", 30, blob_);
      });
      timed(saveRow.ours, [&] {
        for (int i = from; i < to; ++i) role::QueueSave(*roles[i], role::SaveCause::Offline);
        role::Saver().Flush(std::chrono::steady_clock::now() + std::chrono::minutes(5));
        db::Mgr().Close();
      });
    }
    saveRow.ops += n;
  }

  // Existing accounts: one select each, with the blob decoded on our side.
  void existingAccounts(const std::vector<std::string>& rawAccs, const std::vector<std::string>& ourAccs) {
    const int n = int(rawAccs.size());
    for (int from = 0; from < n; from += kBlock) {
      int to = std::min(n, from + kBlock);
      timed(oldRow.raw, [&] {
        for (int i = from; i < to; ++i) {
          if (!raw_.select(rawAccs[i])) fail("raw row missing");
        }
      });
      timed(oldRow.ours, [&] { loadRoles(ourAccs, from, to); });
    }
    oldRow.ops += n;
  }

  void loadRoles(const std::vector<std::string>& accs, int from, int to) {
    for (int i = from; i < to; ++i) role::QueueRoleLoad(accs[i], 1);
    delivered_ += to - from;
    results_.waitFor(delivered_);
  }

  Raw& raw_;
  Results& results_;
  long delivered_ = 0;
  uint32_t rawGuid_ = 100000000;  // far above the runner's guids
  const std::string blob_ = playerData(1, "x").SerializeAsString();
};

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parseOptions(argc, argv);
  com::log::SetLevel(4);  // info: the per-role debug lines are not part of the measurement

  const auto dir = std::filesystem::path(testsupport::BuildDir()) / "bench-mariadb";
  const std::string dbName = "bench_db";
  testsupport::DbServer s = startDatabase(dir, dbName);
  if (auto e = db::Mgr().Init(s.user, s.password, s.host, s.port, dbName)) fail(e->Text());
  Results results;
  role::SetOnLoadRoleData([&](std::unique_ptr<pb::MsgPlayerData>, uint32_t, int64_t) { results.add(); });
  role::LastIssuedGuid = role::GuidBlockSize;

  Raw raw(s, dbName);
  Cases cases(raw, results);
  for (int r = 0; r < opt.rounds; ++r) cases.round(r, opt.n);
  db::Mgr().Stop();
  if (!opt.keep) testsupport::RunDbScript(dir, "stop");

  std::printf("db benchmark: MariaDB on 127.0.0.1:%u, %d rounds of %d operations per case, blocks of %d alternating\n",
              s.port, opt.rounds, opt.n, kBlock);
  std::printf("%-26s %12s %12s %7s\n", "case", "runner/s", "raw loop/s", "ratio");
  double newRatio = 0;
  for (const Totals* row : {&cases.newRow, &cases.oldRow, &cases.saveRow}) {
    double o = rate(row->ops, row->ours), w = rate(row->ops, row->raw);
    std::printf("%-26s %12.0f %12.0f %7.2f\n", row->name, o, w, o / w);
    if (row == &cases.newRow) newRatio = o / w;
  }
  std::printf("db: ratio %.2f\n", newRatio);
  return 0;
}
