/*
 * Runs the database part of start-up against a real MariaDB server and checks the schema it
 * leaves, the log text and role::LastIssuedGuid. The fixture picks a database name, points
 * setup::Setup at it and installs a configuration source that serves one record; OpenDatabase
 * reads that record, and LoadHighestGuid runs afterwards on the opened database. The tests inspect
 * the result over a connection of their own, apart from db::Mgr(). Setup, the manager, the
 * configuration source and the last guid are process-wide, so each fixture test sets up what it
 * needs and TearDown stops the manager and removes the source.
 */
#include "game/startup/database_steps.h"

#include <gtest/gtest.h>

#include "com/database/db/db.h"
#include "com/log/log.h"
#include "game/logic/role/role_db.h"
#include "game/setup/setup.h"
#include "testsupport/log_capture.h"
#include "testsupport/mariadb.h"

namespace game::startup {
namespace {

namespace role = game::logic::role;

namespace db = com::database::db;
namespace orm = com::database::orm;
using testsupport::SharedDb;

// The database a start-up creates, dropped when the test ends.
struct DropAtEnd {
  std::string name;
  // The connection names no database, so it can be made whether or not the test got as far as
  // creating one, and IF EXISTS covers the case where it did not. The result is discarded because
  // a destructor has no caller to report it to.
  ~DropAtEnd() {
    db::Conn admin(SharedDb().Dsn());
    (void)admin.Exec("DROP DATABASE IF EXISTS `" + name + "`");
  }
};

// The start and the health probe both connect with these settings: every field of the record as
// it is, the port beyond 16 bits too (a connection refuses it rather than reach another port).
TEST(DsnOf, TakesTheRecordAsItIs) {
  pb::MsgDBCfg rec;
  rec.set_ip("10.0.0.7");
  // 65536 + 3306 is 68842. Cut to 16 bits it would become 3306, a perfectly usable port, so a
  // narrowing anywhere in DsnOf shows up below as a wrong number.
  rec.set_port(65536 + 3306);
  rec.set_user("game");
  rec.set_password("secret");
  const db::Dsn dsn = DsnOf(rec, "game1");
  EXPECT_EQ(dsn.Host, "10.0.0.7");
  EXPECT_EQ(dsn.Port, 65536 + 3306);
  EXPECT_EQ(dsn.User, "game");
  EXPECT_EQ(dsn.Password, "secret");
  EXPECT_EQ(dsn.Db, "game1");
  // The record was given no character set, so this value comes from DsnOf itself.
  EXPECT_EQ(dsn.Charset, "utf8");
}

// Holds one database per test. SetUp only chooses the name; the database comes into being through
// OpenDatabase or through an explicit CREATE DATABASE in the test, and conn() must not be called
// before that.
class StartDb : public ::testing::Test {
 protected:
  void SetUp() override {
    com::log::SetLevel(6);
    drop_.name = testsupport::UniqueDbName("start");
    // ID decides which guid block LoadHighestGuid looks at, DBID which configuration record
    // OpenDatabase asks for, and DBName the database it opens. Tests overwrite these freely
    // because SetUp assigns them again for the next one.
    setup::Setup.ID = 1;
    setup::Setup.DBID = 3;
    setup::Setup.DBName = drop_.name;
    const auto& s = SharedDb();
    rec_.set_id(3);
    rec_.set_ip(s.host);
    rec_.set_port(s.port);
    rec_.set_user(s.user);
    rec_.set_password(s.password);
    // The source reads rec_ when it is called, not when it is installed, so a test can still
    // change the record before OpenDatabase. An index other than 3 gets no record.
    SetDbCfgSource([this](int64_t index) -> std::optional<pb::MsgDBCfg> {
      if (index != rec_.id()) return std::nullopt;
      return rec_;
    });
  }
  // The manager stops before the members are destroyed, so its connections are finished before
  // drop_ removes the database. The source must go too: its lambda holds `this`, which dangles
  // once the fixture is gone.
  void TearDown() override {
    db::Mgr().Stop();
    SetDbCfgSource(nullptr);
  }

  db::Conn& conn() {
    // Connecting is put off until first use because the connection names the test's database,
    // which does not exist yet during SetUp.
    if (!conn_) conn_ = std::make_unique<db::Conn>(SharedDb().Dsn(drop_.name));
    return *conn_;
  }

  // One line per column and per index of the database, in order.
  std::vector<std::string> schema() {
    std::vector<std::string> out;
    db::Rows rows;
    // IFNULL keeps two cases apart: the server reports the text NULL for a nullable column whose
    // default is NULL, and a real SQL NULL, shown here as (none), for a column without a default.
    auto e = conn().Query(
        "SELECT table_name, ordinal_position, column_name, column_type, data_type, is_nullable, column_key, extra, "
        "IFNULL(column_default, '(none)') FROM INFORMATION_SCHEMA.COLUMNS WHERE table_schema = ? "
        "ORDER BY table_name, ordinal_position",
        {drop_.name}, rows);
    EXPECT_FALSE(e) << e->Text();
    for (const auto& r : rows) {
      std::string t, name, type, dataType, nullable, key, extra, def;
      int64_t pos = 0;
      EXPECT_FALSE(r.Scan(t, pos, name, type, dataType, nullable, key, extra, def));
      // Empty fields leave their separators behind, so the spaces count: a column with neither key
      // nor extra reads "YES   NULL" with three spaces, one with a key but no extra reads "MUL
      // NULL" with two.
      out.push_back(fmt::format("{} {} {} {} {} {} {} {} {}", t, pos, name, type, dataType, nullable, key, extra, def));
    }
    e = conn().Query(
        "SELECT table_name, index_name, non_unique, seq_in_index, column_name FROM INFORMATION_SCHEMA.STATISTICS "
        "WHERE table_schema = ? ORDER BY table_name, index_name, seq_in_index",
        {drop_.name}, rows);
    EXPECT_FALSE(e) << e->Text();
    // Index lines follow all column lines, one per indexed column, so a composite index would
    // appear as several lines told apart by seq.
    for (const auto& r : rows) {
      std::string t, index, col;
      int64_t nonUnique = 0, seq = 0;
      EXPECT_FALSE(r.Scan(t, index, nonUnique, seq, col));
      out.push_back(fmt::format("index {} {} non_unique={} {} {}", t, index, nonUnique, seq, col));
    }
    return out;
  }

  // Declaration order matters: members are destroyed in reverse, so conn_ closes its connection
  // before drop_ drops the database.
  DropAtEnd drop_;
  pb::MsgDBCfg rec_;
  std::unique_ptr<db::Conn> conn_;
};

TEST_F(StartDb, EmptyServerGetsTheDatabaseAndExactlyItsFourTables) {
  testsupport::LogCapture log;
  OpenDatabase();
  EXPECT_TRUE(db::Mgr().Ready());
  // The comparison covers the whole list, so an extra table, column or index fails the test just
  // as a missing one does.
  EXPECT_EQ(schema(), (std::vector<std::string>{
                          "applied_bus_msg 1 msg_id varbinary(16) varbinary NO PRI  (none)",
                          "applied_bus_msg 2 applied_at bigint(20) bigint YES MUL  NULL",
                          "offline_op 1 uid varchar(255) varchar NO PRI  (none)",
                          "offline_op 2 role int(10) unsigned int YES MUL  NULL",
                          "offline_op 3 type int(10) unsigned int YES   NULL",
                          "offline_op 4 data mediumblob mediumblob YES   NULL",
                          "role_in_db 1 guid int(10) unsigned int NO PRI auto_increment (none)",
                          "role_in_db 2 acc varchar(255) varchar YES MUL  NULL",
                          "role_in_db 3 name varchar(255) varchar YES   NULL",
                          "role_in_db 4 level int(10) unsigned int YES   NULL",
                          "role_in_db 5 data longblob longblob YES   NULL",
                          "role_owner 1 guid int(10) unsigned int NO PRI auto_increment (none)",
                          "role_owner 2 server_id int(10) unsigned int YES   NULL",
                          "role_owner 3 claim bigint(20) bigint YES   NULL",
                          "index applied_bus_msg idx_applied_at non_unique=1 1 applied_at",
                          "index applied_bus_msg PRIMARY non_unique=0 1 msg_id",
                          "index offline_op idx_guid non_unique=1 1 role",
                          "index offline_op PRIMARY non_unique=0 1 uid",
                          "index role_in_db idx_acc non_unique=1 1 acc",
                          "index role_in_db PRIMARY non_unique=0 1 guid",
                          "index role_owner PRIMARY non_unique=0 1 guid",
                      }));
  // The log holds the statement as sent, the schema what the server made of it: blob(104857600)
  // exceeds the 16777215 bytes of a mediumblob, so the server picks the smallest type that fits
  // and the column reads back as longblob.
  std::string text = log.Text();
  EXPECT_NE(text.find("[orm] CREATE TABLE `role_in_db` (`guid` int unsigned AUTO_INCREMENT,`acc` varchar(255),"
                      "`name` varchar(255),`level` int unsigned,`data` blob(104857600) , PRIMARY KEY (`guid`))"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[orm] CREATE INDEX idx_guid ON `offline_op`(`role`)"), std::string::npos);
  EXPECT_EQ(text.find(rec_.password()), std::string::npos) << "the password was logged";

  // With no stored role the result is the start of the server's block: 1 × 16777215 = 16777215.
  LoadHighestGuid();
  EXPECT_EQ(role::LastIssuedGuid.load(), 16777215u);
}

TEST_F(StartDb, SecondStartChangesNothing) {
  OpenDatabase();
  // The guid lies inside this server's block so that the LoadHighestGuid at the end has to find
  // the row; one outside the block would be ignored.
  const uint32_t kept = BlockOf(setup::Setup.ID).first + 5;
  ASSERT_FALSE(conn().Exec("INSERT INTO role_in_db (guid, acc, name, level) VALUES (?, ?, ?, ?)",
                           {kept, "kept", "5", uint32_t{1}}));
  auto before = schema();
  // Stopping the manager and opening again stands in for a restart. The capture begins after the
  // first start, whose CREATE statements would otherwise fail the search below.
  db::Mgr().Stop();

  testsupport::LogCapture log;
  OpenDatabase();
  EXPECT_EQ(schema(), before);
  std::string text = log.Text();
  // A statement found here would mean that the comparison of wanted and existing schema sees a
  // difference that is not there, and would alter the tables at each start.
  for (const char* changing : {"CREATE TABLE", "ALTER TABLE", "CREATE INDEX"}) {
    EXPECT_EQ(text.find(changing), std::string::npos) << changing << " on a second start:\n" << text;
  }
  std::string acc;
  ASSERT_FALSE(conn().QueryRow("SELECT acc FROM role_in_db WHERE guid = ?", {kept}, acc));
  EXPECT_EQ(acc, "kept");
  LoadHighestGuid();
  EXPECT_EQ(role::LastIssuedGuid.load(), kept);
}

TEST_F(StartDb, TableMissingOnlyItsIndexGetsIt) {
  {
    // The table has to exist before OpenDatabase runs, so the database is created by hand, over a
    // connection that names none.
    db::Conn admin(SharedDb().Dsn());
    ASSERT_FALSE(admin.Exec("CREATE DATABASE `" + drop_.name + "`"));
  }
  ASSERT_FALSE(
      conn().Exec("CREATE TABLE `role_in_db` (`guid` int unsigned AUTO_INCREMENT,`acc` varchar(255),"
                  "`name` varchar(255),`level` int unsigned,`data` blob(104857600) , PRIMARY KEY (`guid`))"));
  // The row is a witness: if the table were dropped and made anew instead of getting its index,
  // the count at the end would be 0.
  ASSERT_FALSE(conn().Exec("INSERT INTO role_in_db (guid, acc) VALUES (?, ?)", {uint32_t{9}, "x"}));
  testsupport::LogCapture log;
  OpenDatabase();
  auto s = schema();
  EXPECT_NE(std::find(s.begin(), s.end(), "index role_in_db idx_acc non_unique=1 1 acc"), s.end());
  std::string text = log.Text();
  EXPECT_NE(text.find("[orm] CREATE INDEX idx_acc ON `role_in_db`(`acc`)"), std::string::npos) << text;
  // The table already has its columns, so no ALTER may appear, although the server stores the blob
  // under another type name than the one declared. The CREATE TABLE search names the table because
  // the other three tables are rightly created here.
  EXPECT_EQ(text.find("ALTER TABLE"), std::string::npos) << text;
  EXPECT_EQ(text.find("CREATE TABLE `role_in_db`"), std::string::npos) << text;
  int64_t n = 0;
  ASSERT_FALSE(conn().QueryRow("SELECT count(*) FROM role_in_db", {}, n));
  EXPECT_EQ(n, 1);
}

TEST_F(StartDb, MissingColumnIsAddedAtTheEnd) {
  {
    db::Conn admin(SharedDb().Dsn());
    ASSERT_FALSE(admin.Exec("CREATE DATABASE `" + drop_.name + "`"));
  }
  // The table lacks both the data column and the index on role. Position 4 in the expected line
  // shows the new column placed after the three existing ones.
  ASSERT_FALSE(
      conn().Exec("CREATE TABLE offline_op (uid varchar(255) PRIMARY KEY, role int unsigned, type int unsigned)"));
  OpenDatabase();
  auto s = schema();
  EXPECT_NE(std::find(s.begin(), s.end(), "offline_op 4 data mediumblob mediumblob YES   NULL"), s.end());
  EXPECT_NE(std::find(s.begin(), s.end(), "index offline_op idx_guid non_unique=1 1 role"), s.end());
}

// The highest guid counts only the server's own block (ID × 16777215, in 32 bits, and the
// 16777215 guids after it): other servers' roles in a shared table never move it.
TEST_F(StartDb, HighestGuidIsReadWithinTheServersOwnBlock) {
  OpenDatabase();
  // 300 × 16777215 is 5033164500, which is past 2^32; less 4294967296 that leaves 738197204. The
  // product is taken in 64 bits first and then reduced, so the expected value does not depend on
  // the wrap being tested.
  const uint32_t b300 = static_cast<uint32_t>(300ull * 16777215ull % 4294967296ull);
  // A wrapping block is ordered by distance from its start, not by number. Server 256 starts at
  // 4294967040, so guid 4294967045 is 5 past the start and guid 4 is 260 past it: 4 is the higher
  // one. Guid 16777300 would be 16777556 past the start, beyond the 16777215 a block holds, and
  // belongs elsewhere.
  struct Case {
    const char* what;
    uint32_t id;
    std::vector<uint32_t> stored;
    uint32_t want;
  } cases[] = {
      {"empty table, server 1", 1, {}, 16777215u},
      {"empty table, server 2", 2, {}, 33554430u},
      {"empty table, a block computed in 32 bits", 300, {}, b300},
      {"empty table, a block that wraps past 2^32", 256, {}, 4294967040u},
      {"own rows", 7, {7u * 16777215u + 499, 7u * 16777215u + 500}, 7u * 16777215u + 500},
      {"only another server's rows", 7, {8u * 16777215u + 3, 500}, 7u * 16777215u},
      {"own and later servers' rows", 1, {16777216u, 16777300u, 33554431u, 33554500u}, 16777300u},
      {"a wrapping block's rows on both sides of 2^32", 256, {4294967040u + 5, 4}, 4u},
      {"a wrapping block's rows before 2^32 only", 256, {4294967040u + 5, 16777300u}, 4294967045u},
  };
  for (const auto& c : cases) {
    // The cases share one table, so it is emptied first; a row left from an earlier case could
    // fall into this one's block.
    ASSERT_FALSE(conn().Exec("DELETE FROM role_in_db"));
    for (uint32_t g : c.stored) {
      ASSERT_FALSE(conn().Exec("INSERT INTO role_in_db (guid, acc) VALUES (?, ?)", {g, "a" + std::to_string(g)}));
    }
    setup::Setup.ID = c.id;
    testsupport::LogCapture log;
    LoadHighestGuid();
    EXPECT_EQ(role::LastIssuedGuid.load(), c.want) << c.what;
    std::string text = log.Text();
    EXPECT_NE(text.find(fmt::format("get max guid in db:{}", c.want)), std::string::npos) << text;
    EXPECT_EQ(text.find("get max role guid err"), std::string::npos) << c.what << ": an empty block is no error";
  }
}

// Any failure other than "no row" is tried again and, when it persists, ends the start: guessing
// would hand out guids that rows already have.
TEST_F(StartDb, HighestGuidReadThatKeepsFailingEndsTheStart) {
  OpenDatabase();
  // Without the table the query fails outright, which is different from a table with no matching
  // row.
  ASSERT_FALSE(conn().Exec("DROP TABLE role_in_db"));
  testsupport::LogCapture log;
  EXPECT_THROW(LoadHighestGuid(3, std::chrono::milliseconds(5)), com::log::PanicError);
  std::string text = log.Text();
  EXPECT_NE(text.find("trying again"), std::string::npos) << text;
  EXPECT_NE(text.find("giving up after 3 tries"), std::string::npos) << text;
}

TEST_F(StartDb, MissingDbCfgRecordEndsStartWithTwoLines) {
  // The source knows record 3 only, so asking for 4 yields nothing and OpenDatabase must stop
  // before the manager becomes ready.
  setup::Setup.DBID = 4;
  testsupport::LogCapture log;
  EXPECT_THROW(OpenDatabase(), com::log::PanicError);
  std::string text = log.Text();
  auto first = text.find("can not find db cfg:4");
  ASSERT_NE(first, std::string::npos) << text;
  // Searching from first + 1 finds a second occurrence, not the same one again.
  EXPECT_NE(text.find("can not find db cfg:4", first + 1), std::string::npos) << text;
  EXPECT_FALSE(db::Mgr().Ready());
}

TEST_F(StartDb, PortBeyond16BitsReachesTheMapperWhole) {
  // Cut to 16 bits this port would be the real server's again and the start would succeed, so the
  // expected panic proves that the number was not narrowed. The message carries it twice, in the
  // address and in the error.
  rec_.set_port(rec_.port() + 65536);
  testsupport::LogCapture log;
  EXPECT_THROW(OpenDatabase(), com::log::PanicError);
  EXPECT_NE(log.Text().find(fmt::format("connect db {}@tcp(127.0.0.1:{})/ error:invalid port {}", rec_.user(),
                                        rec_.port(), rec_.port())),
            std::string::npos)
      << log.Text();
}

TEST_F(StartDb, StepsAreSkippedWhileThereIsNoConfiguration) {
  SetDbCfgSource(nullptr);
  testsupport::LogCapture log;
  // Both steps return normally here. The second depends on the first: it finds the manager not
  // ready and skips its read instead of failing.
  StartDatabaseStep();
  StartHighestGuidStep();
  EXPECT_FALSE(db::Mgr().Ready());
  std::string text = log.Text();
  EXPECT_NE(text.find("start step \"database\": no configuration"), std::string::npos) << text;
  EXPECT_NE(text.find("start step \"highest guid\": the database is not open: skipped"), std::string::npos) << text;
}

}  // namespace
}  // namespace game::startup
