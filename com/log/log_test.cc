/*
 * Checks the logger at two levels. The first tests call the formatting and path helpers directly
 * with a fixed time; the LogTest ones run the whole logger on a temporary folder, with a fake
 * clock and the console sent to a file, so output can be compared byte by byte. The logger, its
 * clock and the time zone are process-wide, so TearDown and the zone test put them back for the
 * next test. Entries are written in the background: tests read through console() and logFile(),
 * which flush first, or read the files directly where the missing Flush is the point.
 */
#include "com/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "com/log/format.h"

namespace {

namespace fs = std::filesystem;
using com::log::Level;
using com::log::detail::Stamp;

// Every test runs eight hours east of UTC, whatever the machine's zone is.
constexpr char kZone[] = "<+08>-8";
// Must agree with kZone. POSIX zone strings count westwards, so "-8" there means eight hours ahead
// of UTC, +28800 seconds here.
constexpr int64_t kZoneOffset = 8 * 3600;

class ZoneEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", kZone, 1);
    // Makes the C library take over the changed TZ; localtime_r is not required to look at it
    // again by itself.
    tzset();
  }
};
// Registered during static initialisation, before the tests run. GoogleTest owns the object and
// deletes it; the variable exists only to make the call happen.
const auto* const zoneEnv = ::testing::AddGlobalTestEnvironment(new ZoneEnv);

// Unix seconds of a wall-clock time in the test zone.
int64_t localSec(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so January 2024 becomes 124 and 0.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC whatever TZ says, then the offset is taken off: midnight of
  // 2024-01-15 gives 1705276800 - 28800 = 1705248000.
  return static_cast<int64_t>(timegm(&tm)) - kZoneOffset;
}

// Global because SetClock takes a plain function pointer, which can carry no state; atomic so that
// any logging thread may read it while a test moves the time.
std::atomic<int64_t> fakeNanos{0};
std::chrono::system_clock::time_point fakeClock() {
  // The cast is needed because system_clock may tick more coarsely than nanoseconds, and such a
  // conversion is not implicit.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(fakeNanos.load())));
}
// The added fraction of 0.123456789 s must never show up: the expected lines hold whole seconds.
void setFakeTime(int64_t sec) { fakeNanos.store(sec * 1'000'000'000 + 123'456'789); }

// A file that cannot be opened reads as empty text, so a missing log shows up as a failed
// comparison. A link is followed, so reading "game.log" gives the file it points to.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The final newline adds no empty element, so the size is the number of lines; an unterminated
// last line counts as one too.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// Sets access and modification time alike. Pruning goes by modification time, so this is how a
// test makes a file old. A failed ASSERT leaves only this helper, not the calling test.
void setMtime(const std::string& path, int64_t sec) {
  timespec times[2] = {{static_cast<time_t>(sec), 0}, {static_cast<time_t>(sec), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A fresh temporary directory, the fake clock at 2024-01-15 13:45:09 local time and the console
// captured in a file. The logger itself is set up by each test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "log_test.XXXXXX";
    // mkdtemp replaces the X's inside the buffer, so tmpl holds the real name afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    consolePath_ = dir_ + "/console.out";
    consoleFd_ = open(consolePath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    ASSERT_GE(consoleFd_, 0);
    // Set before any Init, so that even errors raised while the logger starts land in the capture
    // file.
    com::log::testing::SetConsoleFd(consoleFd_);
    setFakeTime(localSec(2024, 1, 15, 13, 45, 9));
    com::log::testing::SetClock(fakeClock);
  }

  void TearDown() override {
    // The order matters: the writer is stopped first, so that nothing is still being written when
    // the console descriptor is closed and the folder removed. The console goes back to standard
    // error before close, which keeps the logger from holding a dead descriptor.
    com::log::Shutdown();
    com::log::SetMaxBytes(0);
    com::log::testing::SetConsoleFd(STDERR_FILENO);
    com::log::testing::SetClock(nullptr);
    com::log::testing::SetQueueCapacity(0);
    close(consoleFd_);
    fs::remove_all(dir_);
  }

  std::string console() {
    com::log::Flush();
    return readFile(consolePath_);
  }
  std::string logFile(const std::string& name) {
    com::log::Flush();
    return readFile(dir_ + "/log/" + name);
  }

  // Holds console.out; the log folder is dir_ + "/log", which Init creates unless a test made it
  // first.
  std::string dir_;
  std::string consolePath_;
  int consoleFd_ = -1;
};

// ---------------------------------------------------------------------------------------------
// Line formats

TEST(FileFormat, ValueQuoting) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"ready", "ready"},
      {"a-b.c_d/e@f^g+h19", "a-b.c_d/e@f^g+h19"},
      {"", ""},
      {"server shutdown", "\"server shutdown\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"frame 1:[func:main,file:/src/a.cc,line:7]\n", "\"frame 1:[func:main,file:/src/a.cc,line:7]\\n\""},
      {"tab\there\r", "\"tab\\there\\r\""},
      {std::string("\x01\x7f\a\b\f\v", 6), "\"\\x01\\x7f\\a\\b\\f\\v\""},
      {std::string("nul\0end", 7), "\"nul\\x00end\""},
      {"名字", "\"名字\""},
      {"本机发现多网卡 é", "\"本机发现多网卡 é\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"\xc2\xa0|\xc2\x85|\xe2\x80\xa8", "\"\\u00a0|\\u0085|\\u2028\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    std::string out;
    com::log::detail::AppendValue(out, c.in);
    EXPECT_EQ(out, c.want) << "input: " << c.in;
  }
}

// Long values are scanned many bytes at a time: a byte to escape is found wherever it falls, at
// the edges of each block of sixteen bytes and in the tail after the last block.
TEST(FileFormat, ValueQuotingFindsEscapesAnywhereInLongValues) {
  // Three blocks of sixteen and a tail of four. Nothing in it needs escaping, and its spaces force
  // quotes, so the expected text differs from the input only by the quotes and the one special.
  const std::string filler = "send [603]Battle Enter { id: 7 } and more plain text";  // 52 bytes
  struct Special {
    std::string in, want;
  };
  const Special specials[] = {
      {"\"", "\\\""},    {"\\", "\\\\"}, {"\n", "\\n"},     {"\x7f", "\\x7f"},
      {"\x01", "\\x01"}, {"é", "é"},     {"\xff", "\\xff"}, {"\xc2\xa0", "\\u00a0"},
  };
  // Positions on both sides of each block edge, within the tail (51) and past the last byte (52).
  // At 15 a two-byte character such as é lies across the first edge.
  for (size_t at : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(31), size_t(32), size_t(47),
                    size_t(48), size_t(51), size_t(52)}) {
    for (const Special& sp : specials) {
      const std::string in = filler.substr(0, at) + sp.in + filler.substr(at);
      const std::string want = "\"" + filler.substr(0, at) + sp.want + filler.substr(at) + "\"";
      std::string out;
      com::log::detail::AppendValue(out, in);
      EXPECT_EQ(out, want) << "special " << sp.want << " at " << at;
    }
  }
  // Many escapes in a row, across a block's end.
  std::string out;
  // Forty quotes fill two blocks and half of a third; each doubles, giving 80 bytes between the
  // outer quotes.
  com::log::detail::AppendValue(out, std::string(40, '"'));
  std::string want = "\"";
  for (int i = 0; i < 40; ++i) want += "\\\"";
  EXPECT_EQ(out, want + "\"");
}

// Both lines go into one buffer, which shows that AppendFileLine adds to what is there. The file
// spells the level out ("warning"), while the console shortens it to four letters.
TEST(FileFormat, WholeLine) {
  Stamp st;
  com::log::detail::MakeStamp(localSec(2024, 1, 15, 13, 45, 9), st);
  std::string out;
  com::log::detail::AppendFileLine(out, st, Level::Info, "server shutdown");
  com::log::detail::AppendFileLine(out, st, Level::Warning, "ready");
  EXPECT_EQ(out,
            "time=\"2024-01-15T13:45:09+08:00\" level=info msg=\"server shutdown\"\n"
            "time=\"2024-01-15T13:45:09+08:00\" level=warning msg=ready\n");
}

TEST(FileFormat, TimeOffsetsAndPeriods) {
  struct Case {
    const char* zone;
    int64_t sec;
    std::string rfc3339;
    std::string console;
    std::string period;
  };
  // The period follows the local day, not the UTC day: 1705276800 is midnight UTC on the 15th, but
  // at 3:30 west it is still 20:30 on the 14th, so the name says 20240114. The first two cases are
  // both ends of one day and share a file.
  const Case cases[] = {
      {kZone, localSec(2024, 1, 15, 0, 0, 0), "2024-01-15T00:00:00+08:00", "2024-01-15 00:00:00", "x.202401150000"},
      {kZone, localSec(2024, 1, 15, 23, 59, 59), "2024-01-15T23:59:59+08:00", "2024-01-15 23:59:59", "x.202401150000"},
      // UTC is written as a numeric offset too.
      {"UTC0", 1705276800, "2024-01-15T00:00:00+00:00", "2024-01-15 00:00:00", "x.202401150000"},
      {"<-0330>3:30", 1705276800, "2024-01-14T20:30:00-03:30", "2024-01-14 20:30:00", "x.202401140000"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    Stamp st;
    com::log::detail::MakeStamp(c.sec, st);
    EXPECT_EQ(std::string(st.rfc3339, st.rfc3339Len), c.rfc3339) << c.zone;
    EXPECT_EQ(std::string(st.console), c.console) << c.zone;
    EXPECT_EQ(com::log::detail::PeriodFileName("x", st.day), c.period) << c.zone;
  }
  // Later tests count on this zone. The checks above are EXPECTs, which do not leave the test, so
  // this runs after a mismatch too.
  setenv("TZ", kZone, 1);
  tzset();
}

TEST(ConsoleFormat, Lines) {
  Stamp st;
  com::log::detail::MakeStamp(localSec(2024, 1, 15, 13, 45, 9), st);
  const std::string pre = "[2024-01-15 13:45:09] ";
  const std::string fifty(50, 'x');
  // Each of these characters takes three bytes in UTF-8. Counted in bytes the text would already
  // be past the padding width and get no spaces.
  std::string cjk15;
  for (int i = 0; i < 15; ++i) cjk15 += "名";
  struct Case {
    Level level;
    std::string msg;
    std::string want;
  };
  // The message is padded with spaces to 44 characters, then one more space and the newline
  // follow: "hello" gets 44 - 5 = 39. Longer text is neither cut nor padded. Just one trailing
  // newline is dropped, so "two\n\n" keeps one, which counts as a character: 44 - 4 = 40.
  const Case cases[] = {
      {Level::Info, "hello", "\x1b[36mINFO\x1b[0m" + pre + "hello" + std::string(39, ' ') + " \n"},
      {Level::Error, "frame 0:[func:f,file:a.cc,line:1]\n",
       "\x1b[31mERRO\x1b[0m" + pre + "frame 0:[func:f,file:a.cc,line:1]" + std::string(11, ' ') + " \n"},
      {Level::Warning, "two\n\n", "\x1b[33mWARN\x1b[0m" + pre + "two\n" + std::string(40, ' ') + " \n"},
      {Level::Debug, fifty, "\x1b[37mDEBU\x1b[0m" + pre + fifty + " \n"},
      {Level::Trace, "名字", "\x1b[37mTRAC\x1b[0m" + pre + "名字" + std::string(42, ' ') + " \n"},
      {Level::Panic, "", "\x1b[31mPANI\x1b[0m" + pre + std::string(44, ' ') + " \n"},
      {Level::Fatal, "f", "\x1b[31mFATA\x1b[0m" + pre + "f" + std::string(43, ' ') + " \n"},
      // 45 bytes but 15 characters: padded by characters, not bytes.
      {Level::Info, cjk15, "\x1b[36mINFO\x1b[0m" + pre + cjk15 + std::string(29, ' ') + " \n"},
      // A byte that starts no valid sequence counts as one character.
      {Level::Info, "a\xff", "\x1b[36mINFO\x1b[0m" + pre + "a\xff" + std::string(42, ' ') + " \n"},
      // A character of several bytes after eight or sixteen ASCII bytes still counts once.
      {Level::Info, "abcdefgh名ij", "\x1b[36mINFO\x1b[0m" + pre + "abcdefgh名ij" + std::string(33, ' ') + " \n"},
      {Level::Info, "abcdefghijklmnop名",
       "\x1b[36mINFO\x1b[0m" + pre + "abcdefghijklmnop名" + std::string(27, ' ') + " \n"},
      {Level::Info, std::string(40, 'x') + "名名名名",
       "\x1b[36mINFO\x1b[0m" + pre + std::string(40, 'x') + "名名名名" + " \n"},
  };
  for (const Case& c : cases) {
    std::string out;
    com::log::detail::AppendConsoleLine(out, st, c.level, c.msg);
    EXPECT_EQ(out, c.want) << c.msg;
  }
}

TEST(Paths, JoinAndClean) {
  struct Case {
    std::string dir, name, want;
  };
  // "." and doubled slashes vanish and ".." cancels the name before it, but a leading ".." has
  // nothing to cancel and stays. An empty directory gives a relative name, not one under "/".
  const Case cases[] = {
      {"./log/", "game.log", "log/game.log"},
      {"log", "game.log", "log/game.log"},
      {"/var//log/", "game.log", "/var/log/game.log"},
      {"../x/./y/../z/", "a.log", "../x/z/a.log"},
      {"", "game.log", "game.log"},
  };
  for (const Case& c : cases) EXPECT_EQ(com::log::detail::JoinPath(c.dir, c.name), c.want) << c.dir;
}

// Exactly twelve digits must follow the base name and a dot; thirteen are refused. Deletion relies
// on this test, so a name accepted wrongly here could cost somebody else's file.
TEST(Paths, RotatedNames) {
  EXPECT_TRUE(com::log::detail::IsRotatedName("game.log.202401150000", "game.log"));
  EXPECT_FALSE(com::log::detail::IsRotatedName("game.log", "game.log"));
  EXPECT_FALSE(com::log::detail::IsRotatedName("game.log.bak", "game.log"));
  EXPECT_FALSE(com::log::detail::IsRotatedName("game.log.2024011500001", "game.log"));
  EXPECT_FALSE(com::log::detail::IsRotatedName("other.log.202401150000", "game.log"));
}

// ---------------------------------------------------------------------------------------------
// The logger

TEST_F(LogTest, InitCreatesDirectoryFileAndLink) {
  ASSERT_FALSE(fs::exists(dir_ + "/log"));
  // The "./" in the path checks that the folder is cleaned up before use; level 6 lets every entry
  // through.
  com::log::Init(dir_ + "/./log/", "game.log", 6);
  com::log::Info("server shutdown");
  com::log::Tracef("msg id {}", 10);
  com::log::Errorf("frame {}:[func:{},file:{},line:{}]\n", 1, "main", "/src/main.cc", 9);

  // The link holds the bare file name, with no folder in it.
  EXPECT_EQ(fs::read_symlink(dir_ + "/log/game.log"), "game.log.202401150000");
  // Read through the link. The trailing newline of the last message is kept as an escape here,
  // while the console line below drops it.
  EXPECT_EQ(logFile("game.log"),
            "time=\"2024-01-15T13:45:09+08:00\" level=info msg=\"server shutdown\"\n"
            "time=\"2024-01-15T13:45:09+08:00\" level=trace msg=\"msg id 10\"\n"
            "time=\"2024-01-15T13:45:09+08:00\" level=error msg=\"frame 1:[func:main,file:/src/main.cc,line:9]\\n\"\n");
  auto out = lines(console());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "\x1b[36mINFO\x1b[0m[2024-01-15 13:45:09] server shutdown" + std::string(29, ' ') + " ");
  // This message is exactly 44 characters long, so only the one fixed space follows it.
  EXPECT_EQ(out[2], "\x1b[31mERRO\x1b[0m[2024-01-15 13:45:09] frame 1:[func:main,file:/src/main.cc,line:9] ");
}

TEST_F(LogTest, LevelFiltersEntries) {
  // Warning is 3, and entries with a number up to 3 pass: Error (2) is written, Info (4) and Debug
  // (5) are not.
  com::log::Init(dir_ + "/log/", "game.log", static_cast<int>(Level::Warning));
  EXPECT_FALSE(com::log::Enabled(Level::Info));
  EXPECT_TRUE(com::log::Enabled(Level::Warning));
  com::log::Info("hidden");
  com::log::Debugf("hidden {}", 1);
  com::log::Warnf("shown {}", 1);
  com::log::Error("shown", 2, 3);  // text and a number touch; two numbers get a space
  auto file = lines(logFile("game.log"));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_NE(file[0].find("level=warning msg=\"shown 1\""), std::string::npos);
  EXPECT_NE(file[1].find("level=error msg=\"shown2 3\""), std::string::npos);
}

TEST_F(LogTest, NewPeriodOpensNewFileMovesLinkAndPrunes) {
  com::log::Init(dir_ + "/log/", "game.log", 6);
  const std::string log = dir_ + "/log/";
  const int64_t now = localSec(2024, 1, 15, 13, 45, 9);
  const int64_t day = 24 * 3600;
  // Made after Init, so only a later rotation can remove them.
  struct Old {
    std::string name;
    int64_t mtime;
    bool prunedAtRotation;
  };
  // Age is taken from the modification time, not from the date in the name. At the rotation, 10
  // hours 15 minutes after now, the first file is 8.4 days old and goes, while the second is 6.4
  // days old and stays. The last two are much older but their names do not match.
  const Old olds[] = {
      {"game.log.202401010000", now - 8 * day, true},
      {"game.log.202401090000", now - 6 * day, false},  // 6.4 days old at the rotation
      {"game.log.bak", now - 30 * day, false},          // not a rotated file
      {"other.log.202401010000", now - 30 * day, false},
  };
  for (const Old& o : olds) {
    std::ofstream(log + o.name) << "old\n";
    // Has to come after the write, which would set the time to the machine's present. The stream
    // above is a temporary and already closed here.
    setMtime(log + o.name, o.mtime);
  }

  com::log::Info("first day");
  // The last second of the day still belongs to the first file.
  setFakeTime(localSec(2024, 1, 15, 23, 59, 59));
  com::log::Info("still first day");
  com::log::Flush();
  for (const Old& o : olds) EXPECT_TRUE(fs::exists(log + o.name)) << o.name << " pruned without a rotation";

  // The entry itself triggers the change: the first one logged on the new day opens the new file
  // and goes into it.
  setFakeTime(localSec(2024, 1, 16, 0, 0, 1));
  com::log::Info("second day");
  com::log::Flush();

  EXPECT_EQ(fs::read_symlink(log + "game.log"), "game.log.202401160000");
  auto first = lines(logFile("game.log.202401150000"));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[1].find("msg=\"still first day\""), std::string::npos);
  auto second = lines(logFile("game.log.202401160000"));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], "time=\"2024-01-16T00:00:01+08:00\" level=info msg=\"second day\"");
  // The same content through the link, so readers of "game.log" see the new day.
  EXPECT_EQ(lines(logFile("game.log")), second);
  for (const Old& o : olds) EXPECT_EQ(fs::exists(log + o.name), !o.prunedAtRotation) << o.name;
}

// The folder's rotated files (current included) in name order, with their sizes.
std::vector<std::pair<std::string, uint64_t>> rotatedFiles(const std::string& dir) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The link has to be left out, or the current file could be counted twice.
    if (e.is_symlink() || !com::log::detail::IsRotatedName(name, "game.log")) continue;
    out.emplace_back(name, e.file_size());
  }
  // The digits have a fixed width, so name order is also time order.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(LogTest, SpaceLimitRemovesTheOldestFilesThenRotatesEarly) {
  com::log::Init(dir_ + "/log/", "game.log", 6);
  const std::string log = dir_ + "/log/";
  const int64_t day = 24 * 3600;
  int64_t now = localSec(2024, 1, 15, 13, 45, 9);
  constexpr uint64_t kCap = 1 << 20;
  // Older files from earlier days: together with today's they pass the limit by one file.
  const std::string olds[] = {"game.log.202401100000", "game.log.202401110000", "game.log.202401120000"};
  // 3 x 400 KiB = 1200 KiB against a limit of 1024 KiB, so removing one file is enough. They are
  // 5, 4 and 3 days old, the first being the oldest.
  for (size_t i = 0; i < 3; ++i) {
    std::ofstream(log + olds[i]) << std::string(400 * 1024, 'o');
    setMtime(log + olds[i], now - static_cast<int64_t>(5 - i) * day);
  }
  std::ofstream(log + "keep.txt") << std::string(2 * kCap, 'k');  // not a log file: never counted or removed

  com::log::SetMaxBytes(kCap);
  // A new limit is applied only when an entry is written, so this one sets it to work.
  com::log::Info("limit set");
  com::log::Flush();
  EXPECT_FALSE(fs::exists(log + olds[0])) << "the oldest goes first";
  EXPECT_TRUE(fs::exists(log + olds[1]));
  EXPECT_TRUE(fs::exists(log + olds[2]));

  // About 4 KB a second, 240 KB a minute, for 20 minutes: 4.8 MB through a 1 MiB folder.
  const std::string pad(170, 'x');
  int n = 0;
  for (int second = 0; second < 20 * 60; ++second) {
    setFakeTime(++now);
    for (int i = 0; i < 20; ++i) com::log::Infof("line {} {}", n++, pad);
    // Needed before measuring, as the sizes on disk lag behind the calls until the writer has
    // caught up.
    com::log::Flush();
    uint64_t total = 0;
    for (const auto& [name, size] : rotatedFiles(log)) total += size;
    // One second's 20 lines of about 230 bytes make 4.6 KB, well within the 8 KiB allowed.
    ASSERT_LE(total, kCap + 8 * 1024) << "at second " << second;  // a second's entries over, at most
  }

  const auto files = rotatedFiles(log);
  ASSERT_GE(files.size(), 3u) << "the current file rotated early and older ones were kept";
  EXPECT_EQ(fs::read_symlink(log + "game.log").string(), files.back().first) << "the link follows";
  // The run lasts from 13:45 to 14:05, so a file begun early ends in a time such as 1350; "0000"
  // is the ending of the day's first file.
  EXPECT_NE(files.back().first.substr(files.back().first.size() - 4), "0000") << "named by its minute";
  for (const auto& o : olds) EXPECT_FALSE(fs::exists(log + o)) << o;
  EXPECT_TRUE(fs::exists(log + "keep.txt"));

  // What is kept is the newest part of the log, whole: the line numbers run on without a gap to
  // the last one, and every line has the file format.
  const std::regex line(R"re(time="2024-01-15T\d\d:\d\d:\d\d\+08:00" level=info msg="line (\d+) x+")re");
  // The first kept line sets the start, because the earliest lines were deleted along with their
  // files.
  int expect = -1;
  for (const auto& [name, size] : files) {
    for (const auto& l : lines(readFile(log + name))) {
      std::smatch m;
      // The whole line must match, so an entry cut in two by a rotation would fail here.
      ASSERT_TRUE(std::regex_match(l, m, line)) << name << ": " << l;
      const int got = std::stoi(m[1]);
      if (expect >= 0) {
        ASSERT_EQ(got, expect) << name;
      }
      expect = got + 1;
    }
  }
  // Numbers start at 0, so the last line is n - 1 and expect ends at n.
  EXPECT_EQ(expect, n);
}

TEST(LogLevel, ParsedByNameOrNumber) {
  // Case does not matter, but the whole text must match: a leading space, a sign or a digit above
  // 6 gives nullopt instead of a nearby level.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"trace", 6},
      {"TRACE", 6},
      {"Debug", 5},
      {"info", 4},
      {"warn", 3},
      {"warning", 3},
      {"error", 2},
      {"fatal", 1},
      {"panic", 0},
      {"0", 0},
      {"6", 6},
      {"7", std::nullopt},
      {"", std::nullopt},
      {"verbose", std::nullopt},
      {" info", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(com::log::ParseLevel(in), want) << '"' << in << '"';
}

TEST_F(LogTest, EntriesFromManyThreadsKeepTheirOrderAndNoneIsLost) {
  // A tiny queue makes callers wait for the writer.
  com::log::testing::SetQueueCapacity(4);
  // Comes after SetQueueCapacity, because the capacity is read by the next Init.
  com::log::Init(dir_ + "/log/", "game.log", 6);
  constexpr int kThreads = 4;
  constexpr int kEach = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) com::log::Tracef("w{} {}", t, i);
    });
  }
  for (auto& th : threads) th.join();

  auto check = [&](const std::vector<std::string>& got, const std::string& what) {
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach)) << what;
    // The next number due from each thread. Threads may interleave freely; only the order within
    // one thread is promised.
    std::vector<int> next(kThreads, 0);
    for (const std::string& l : got) {
      // The message starts at the last "w" of the line, as only digits, spaces and a possible
      // closing quote follow it. sscanf then stops by itself at that quote or at the console
      // padding.
      size_t at = l.rfind('w');
      ASSERT_NE(at, std::string::npos) << what << ": " << l;
      int t = 0, i = 0;
      ASSERT_EQ(std::sscanf(l.c_str() + at + 1, "%d %d", &t, &i), 2) << what << ": " << l;
      ASSERT_EQ(i, next[t]) << what << ": out of order: " << l;
      ++next[t];
    }
  };
  check(lines(logFile("game.log")), "file");
  check(lines(console()), "console");
}

// Write copies the message: a caller reuses one buffer line after line (as the traced lines do),
// and entries of very different sizes gathered in one batch, a 2 MiB one among them, each keep
// their own bytes. The batch after the huge one is written as well.
TEST_F(LogTest, ReusedCallerBufferAndMixedSizesKeepEachEntrysBytes) {
  com::log::Init(dir_ + "/log/", "game.log", 6);
  std::string buf;
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {
    buf.clear();
    // Sizes jump between 0 and 499 bytes (i = 13 gives 481, i = 14 gives 18), and entry 100 takes
    // 2 MiB.
    const size_t size = i == 100 ? 2 * 1024 * 1024 : static_cast<size_t>(i * 37 % 500);
    buf.append("e" + std::to_string(i) + ":");
    buf.append(size, static_cast<char>('a' + i % 26));
    com::log::Write(Level::Info, buf);
    want.push_back(buf);
    // No entry contains "#", so finding one below would mean the logger still read the caller's
    // buffer after Write returned.
    buf.assign(buf.size(), '#');  // what the caller does to its buffer next must not show
  }
  com::log::Flush();
  com::log::Info("after");
  const std::vector<std::string> got = lines(console());
  ASSERT_EQ(got.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_NE(got[i].find(want[i]), std::string::npos) << "entry " << i;
    ASSERT_EQ(got[i].find('#'), std::string::npos) << "entry " << i;
  }
  EXPECT_NE(got.back().find("after"), std::string::npos);
}

// The writer sleeps between batches and lets entries gather; a Flush must end its nap, and a
// Flush that finds nothing to write must not leave it deaf to the entries that follow.
TEST_F(LogTest, FlushesInterleavedWithEntriesNeverStrandTheWriter) {
  com::log::Init(dir_ + "/log/", "game.log", 6);
  constexpr int kThreads = 3;
  constexpr int kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        com::log::Flush();  // often finds the queue empty
        com::log::Tracef("f{} {}", t, i);
        if (i % 3 == 0) com::log::Flush();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Only the count is checked, since the order between threads is free: 3 x 300 = 900 lines.
  EXPECT_EQ(lines(logFile("game.log")).size(), static_cast<size_t>(kThreads * kEach));
  // An entry after everything went quiet still reaches the file without a Flush.
  com::log::Infof("after the storm");
  // Looks every 10 ms for up to 5 seconds. readFile is used and not logFile, because a Flush would
  // wake the writer and hide the very failure this looks for.
  for (int i = 0; i < 500 && readFile(dir_ + "/log/game.log").find("after the storm") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(readFile(dir_ + "/log/game.log").find("after the storm"), std::string::npos);
}
TEST_F(LogTest, PanicWritesFlushesThenThrows) {
  com::log::Init(dir_ + "/log/", "game.log", 6);
  com::log::Info("before");
  try {
    com::log::Panicf("start {} failed", "db");
    // Reached only if Panicf comes back without throwing.
    FAIL() << "Panicf returned";
  } catch (const com::log::PanicError& e) {
    EXPECT_STREQ(e.what(), "start db failed");
    // Read without Flush: the entry must already be written.
    EXPECT_EQ(lines(readFile(dir_ + "/log/game.log")).back(),
              "time=\"2024-01-15T13:45:09+08:00\" level=panic msg=\"start db failed\"");
    // The console too is read without a Flush, since both outputs must be complete before the
    // exception is thrown.
    EXPECT_NE(readFile(consolePath_).find("\x1b[31mPANI\x1b[0m[2024-01-15 13:45:09] start db failed"),
              std::string::npos);
  }
  EXPECT_THROW(com::log::Panic("a", 1), com::log::PanicError);
}

TEST_F(LogTest, UncreatableDirectoryKeepsConsoleGoing) {
  // Two levels are missing, and the logger creates only the last one, so making the folder fails.
  const std::string path = dir_ + "/missing/log/";
  ::testing::internal::CaptureStdout();
  com::log::Init(path, "game.log", 6);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "create path " + path + " err");
  com::log::Warnf("still {}", "logging");
  auto out = lines(console());
  // One line reports that the log file could not be opened, the other is the entry itself, so
  // losing the file does not silence the console.
  ASSERT_EQ(out.size(), 2u);
  // rfind with position 0 is a "starts with" check; the path and the system's error text after
  // "open " are left open.
  EXPECT_EQ(out[0].rfind("\x1b[31mERRO\x1b[0m[2024-01-15 13:45:09] config local file system logger error. open ", 0),
            0u)
      << out[0];
  EXPECT_NE(out[1].find("still logging"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

TEST_F(LogTest, LinkThatCannotBeMadeIsReportedAndTheFileStillWritten) {
  // A directory where the link belongs: the link cannot replace it.
  ASSERT_TRUE(fs::create_directories(dir_ + "/log/game.log"));
  com::log::Init(dir_ + "/log/", "game.log", 6);
  com::log::Info("kept");
  // Read by its full name, since "game.log" is a directory in this test.
  EXPECT_EQ(lines(logFile("game.log.202401150000")).size(), 1u);
  auto out = lines(console());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[0].find("config local file system logger error. rename "), std::string::npos) << out[0];
  // The temporary link is removed again when the rename fails.
  EXPECT_FALSE(fs::exists(dir_ + "/log/game.log_symlink"));
}

TEST_F(LogTest, ExistingDirectoryIsUsedAsItIs) {
  ASSERT_TRUE(fs::create_directory(dir_ + "/log"));
  ::testing::internal::CaptureStdout();
  com::log::Init(dir_ + "/log/", "game.log", 6);
  // A folder that already exists is no error, so nothing is printed.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  com::log::Info("ok");
  EXPECT_EQ(lines(logFile("game.log")).size(), 1u);
  EXPECT_EQ(console().find("config local file system logger error"), std::string::npos);
}

TEST_F(LogTest, AfterShutdownEntriesAreWrittenAtOnce) {
  com::log::Init(dir_ + "/log/", "game.log", 6);
  com::log::Info("queued");
  // Writes out what is queued before stopping, which is why "queued" comes first in both outputs.
  com::log::Shutdown();
  com::log::Info("direct");
  // No Flush: nothing is queued any more.
  auto file = lines(readFile(dir_ + "/log/game.log"));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_NE(file[1].find("msg=direct"), std::string::npos);
  auto out = lines(readFile(consolePath_));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[1].find("direct"), std::string::npos);
}

TEST_F(LogTest, EntriesLoggedJustBeforeExitReachTheFile) {
  const std::string path = dir_ + "/log/";
  // The child forks from this thread while no writer runs, starts its own and exits at once.
  EXPECT_EXIT(
      {
        com::log::Init(path, "game.log", 6);
        for (int i = 0; i < 1000; ++i) com::log::Tracef("last words {}", i);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Read directly, with no Flush: the logger that wrote the file lived in the child. std::exit
  // runs the exit handlers, and the logger's own has to empty the queue there.
  auto file = lines(readFile(path + "game.log"));
  ASSERT_EQ(file.size(), 1000u) << (file.empty() ? "" : file[0]);
  EXPECT_NE(file.back().find("msg=\"last words 999\""), std::string::npos);
}

}  // namespace
