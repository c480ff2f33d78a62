/*
 * Checks names and generated SQL as plain strings, then runs Orm and AutoMigrate against a live
 * server shared by the tests. Tests that change the schema work in a database of their own and
 * remove it afterwards. Captured log text serves as evidence too: it shows which statements ran
 * and that the password stays out. Err is empty on success, so ASSERT_FALSE around a call means
 * that it worked.
 */
#include "com/database/orm/orm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "com/database/orm/model.h"
#include "com/log/log.h"
#include "testsupport/log_capture.h"
#include "testsupport/mariadb.h"

namespace com::database::orm {
namespace {

using testsupport::SharedDb;

// Driver and Charset keep their defaults.
DbCfg cfgFor(const testsupport::DbServer& s, const std::string& db) {
  return DbCfg{.Usr = s.user, .Pswd = s.password, .Host = s.host, .Port = s.port, .Db = db};
}

// Drops a database on the shared server when the test ends.
struct DropAtEnd {
  std::string name;
  ~DropAtEnd() {
    // Uses its own connection, independent of the Orm under test.
    db::Conn admin(SharedDb().Dsn());
    std::string quoted = "`";
    // Backticks are doubled as in quoteIdent, so a name that contains one still drops exactly that
    // database.
    for (char c : name) quoted += c == '`' ? std::string("``") : std::string(1, c);
    (void)admin.Exec("DROP DATABASE IF EXISTS " + quoted + "`");
  }
};

// Covers an integer key with a derived type, an indexed text column and a column that states its
// own type.
const Model kItem{"ShopItem",
                  {{"ItemID", FieldKind::Uint32, true, "", ""},
                   {"Owner", FieldKind::Text, false, "idx_owner", ""},
                   {"Blob", FieldKind::Bytes, false, "", "blob(70000)"}}};

TEST(Orm, NamesAndTypesFollowTheRecord) {
  struct {
    const char* in;
    const char* out;
  } names[] = {{"RoleInDb", "role_in_db"}, {"OfflineOp", "offline_op"}, {"UID", "uid"},
               {"Guid", "guid"},           {"GUIDValue", "guid_value"}, {"level", "level"}};
  for (const auto& n : names) EXPECT_EQ(ToDBName(n.in), n.out) << n.in;

  // The index on owner is absent here because AutoMigrate creates it in a separate statement.
  EXPECT_EQ(CreateTableSql(kItem),
            "CREATE TABLE `shop_item` (`item_id` int unsigned AUTO_INCREMENT,`owner` varchar(255),"
            "`blob` blob(70000) , PRIMARY KEY (`item_id`))");
  EXPECT_EQ(SqlType(Field{"UID", FieldKind::Text, true, "", ""}), "varchar(255)") << "a text key is not AUTO_INCREMENT";
}

TEST(Orm, InitCreatesTheDatabaseMigratesAndServesSessions) {
  const auto& server = SharedDb();
  // Declared before orm and so destroyed after it: the runner has ended and its sessions are
  // closed when the database is dropped.
  DropAtEnd drop{testsupport::UniqueDbName("orm")};
  com::log::SetLevel(6);
  testsupport::LogCapture log;
  Orm orm;
  std::atomic<int> migrations{0};
  ASSERT_TRUE(orm.Init(cfgFor(server, drop.name), 10, 2, [&](Session& s) {
    ++migrations;
    return AutoMigrate(s, kItem);
  }));
  EXPECT_EQ(migrations, 1);

  std::string db;
  // The pooled sessions name the database when they connect, so no "use" is needed on them.
  ASSERT_FALSE(orm.Execute([&](Session& s) { return s.QueryRow("SELECT DATABASE()", {}, db); }));
  EXPECT_EQ(db, drop.name);
  ASSERT_FALSE(
      orm.SingleSyncExe([&](Session& s) { return s.Exec("INSERT INTO shop_item (owner) VALUES (?)", {"a"}); }));

  // A session goes back to the pool when the function throws.
  for (int i = 0; i < 3; ++i) {
    // Three throws against a pool of two: if a throw lost its session, the third call would wait
    // forever in pop.
    EXPECT_THROW((void)orm.Execute([](Session&) -> db::Err { throw std::runtime_error("boom"); }), std::runtime_error);
  }
  int64_t n = 0;
  ASSERT_FALSE(orm.Execute([&](Session& s) { return s.QueryRow("SELECT count(*) FROM shop_item", {}, n); }));
  // The pool sees the single row inserted through the other synchronous session.
  EXPECT_EQ(n, 1);

  struct Task : IOrmTask {
    std::latch& done;
    std::string& seen;
    Task(std::latch& d, std::string& s) : done(d), seen(s) {}
    void Run(Session& s) override {
      (void)s.QueryRow("SELECT owner FROM shop_item", {}, seen);
      // Counted down after seen is written, so the test may read seen once wait returns. The task
      // holds references to both locals, which is why the test must wait before leaving.
      done.count_down();
    }
  };
  std::latch done(1);
  std::string seen;
  orm.Post(std::make_unique<Task>(done, seen));
  done.wait();
  EXPECT_EQ(seen, "a");

  // The closing message is logged before Close returns, so the text can be read without waiting
  // for the runner.
  orm.Close();
  std::string text = log.Text();
  EXPECT_NE(text.find("[orm] CREATE DATABASE  IF NOT EXISTS `" + drop.name + "`"), std::string::npos) << text;
  // Present because the table was new and the migration session logs its statements.
  EXPECT_NE(text.find("[orm] CREATE INDEX idx_owner ON `shop_item`(`owner`)"), std::string::npos) << text;
  EXPECT_NE(text.find("db init to :{Driver:mysql Usr:" + server.user), std::string::npos) << text;
  EXPECT_NE(text.find("gorm close"), std::string::npos);
  EXPECT_EQ(text.find(server.password), std::string::npos) << "the password was logged";
}

TEST(Orm, DatabaseNameIsAQuotedIdentifier) {
  // The backtick would end an unquoted identifier and turn the rest into further statements. The
  // process id keeps parallel runs apart.
  DropAtEnd drop{"t`; DROP DATABASE mysql; -- " + std::to_string(::getpid())};
  Orm orm;
  // A null migrate function skips the migration step.
  ASSERT_TRUE(orm.Init(cfgFor(SharedDb(), drop.name), 10, 1, nullptr));
  std::string db;
  ASSERT_FALSE(orm.Execute([&](Session& s) { return s.QueryRow("SELECT DATABASE()", {}, db); }));
  // Getting the whole string back shows that it was taken as one name.
  EXPECT_EQ(db, drop.name);
}

TEST(Orm, MigrationOnAnExistingTableAddsOnlyWhatIsMissing) {
  testsupport::TestDatabase d(SharedDb());
  // The table differs from kItem on purpose: owner is shorter, and the blob column and the index
  // are missing.
  d.Exec("CREATE TABLE shop_item (item_id int unsigned PRIMARY KEY, owner varchar(10))");
  d.Exec("INSERT INTO shop_item VALUES (7, 'me')");
  Session s(d.Dsn(), false);
  ASSERT_FALSE(AutoMigrate(s, kItem));
  // Without the catalog lookups this run would fail on a duplicate column.
  ASSERT_FALSE(AutoMigrate(s, kItem)) << "a second run changes nothing and fails on nothing";

  db::Rows rows;
  ASSERT_FALSE(
      d.conn().Query("SELECT column_name, column_type FROM INFORMATION_SCHEMA.COLUMNS "
                     "WHERE table_schema = ? AND table_name = 'shop_item' ORDER BY ordinal_position",
                     {d.name()}, rows));
  std::vector<std::string> cols;
  for (const auto& r : rows) {
    std::string name, type;
    ASSERT_FALSE(r.Scan(name, type));
    cols.push_back(name + " " + type);
  }
  // The server stores blob(70000) as mediumblob, the smallest blob type that holds it, as a plain
  // blob ends at 65535 bytes.
  EXPECT_EQ(cols, (std::vector<std::string>{"item_id int(10) unsigned", "owner varchar(10)", "blob mediumblob"}))
      << "the existing column keeps its type; the missing one is added at the end";
  int64_t idx = 0;
  ASSERT_FALSE(
      d.conn().QueryRow("SELECT count(*) FROM INFORMATION_SCHEMA.STATISTICS WHERE table_schema = ? AND "
                        "table_name = 'shop_item' AND index_name = 'idx_owner'",
                        {d.name()}, idx));
  // A single-column index has one row in STATISTICS, so 1 means that it was created once.
  EXPECT_EQ(idx, 1);
  std::string owner;
  ASSERT_FALSE(d.conn().QueryRow("SELECT owner FROM shop_item WHERE item_id = ?", {7}, owner));
  // The row inserted before the migration is still there, so the table was extended and not
  // rebuilt.
  EXPECT_EQ(owner, "me");
}

TEST(Orm, FailuresAtStartPanicWithoutThePassword) {
  testsupport::LogCapture log;
  auto cfg = cfgFor(SharedDb(), testsupport::UniqueDbName("orm"));
  cfg.Pswd = "wrong-password-not-to-show";
  {
    Orm orm;
    // The first Ping fails on the wrong password, before any database is created or thread
    // started.
    EXPECT_THROW(orm.Init(cfg, 10, 1, nullptr), com::log::PanicError);
  }
  std::string text = log.Text();
  // The message names the user and address, enough to find the wrong setting.
  EXPECT_NE(text.find("connect db " + cfg.Usr + "@tcp(127.0.0.1:"), std::string::npos) << text;
  EXPECT_EQ(text.find(cfg.Pswd), std::string::npos) << text;

  DropAtEnd drop{testsupport::UniqueDbName("orm")};
  Orm orm;
  // The database already exists when the migration fails, so it has to be dropped here as well.
  // The runner was not started, which leaves ~Orm nothing to join.
  EXPECT_THROW(orm.Init(cfgFor(SharedDb(), drop.name), 10, 1,
                        [](Session& s) { return s.Exec("CREATE TABLE broken (x nosuchtype)"); }),
               com::log::PanicError);
  EXPECT_NE(log.Text().find("migrate error:Error "), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace com::database::orm
