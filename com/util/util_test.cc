/*
 * Exercises text conversion, JSON reading, host addresses, stop-signal waiting, stack logging,
 * task ownership checks and process CPU time with GoogleTest. The signal and stack tests judge by
 * what reaches the log: one helper starts the logger, another flushes it and parses the file into
 * entries, and a third turns stack entries back into frames. That log is shared by the whole
 * process and only grows, so such a test first notes how many entries exist and then looks only at
 * later ones. Stop signals are blocked during static initialisation, before any test can start a
 * thread.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "com/log/log.h"
#include "com/util/host.h"
#include "com/util/json.h"
#include "com/util/owner.h"
#include "com/util/signal.h"
#include "com/util/stack.h"
#include "com/util/tostring.h"
#include "testsupport/process.h"

namespace {

// Stop signals must be blocked before any thread exists, or the kernel may hand a signal sent to
// the process to a thread that would die of it instead of to WaitForStopSignal.
const bool stopSignalsBlocked = (com::util::BlockStopSignals(), true);

using testsupport::TempDir;

// The logger is set up once per process, writing into a fresh temporary directory.
const std::string& logFile() {
  // Built before the path below, whose initialiser uses it; as function-local statics both are set
  // up on the first call only, even with several threads calling.
  static const TempDir dir;
  static const std::string file = [] {
    com::log::Init(dir.path().string() + "/", "game.log", 6);
    return dir.path().string() + "/game.log";
  }();
  return file;
}

struct Entry {
  std::string level;
  std::string msg;
};

// Reads a value of the file format: bare, or quoted with backslash escapes.
std::string unquote(const std::string& v) {
  // A bare value has no escapes and is returned as it is; only a leading quote starts decoding.
  if (v.empty() || v.front() != '"') return v;
  std::string out;
  // Starts after the opening quote and stops at the closing one. An escaped quote does not end the
  // loop, because the escape branch steps over it before the condition is tested again.
  for (size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
    // A backslash with nothing after it is kept as an ordinary character, so the read of the next
    // character stays inside the string.
    if (v[i] != '\\' || i + 1 >= v.size()) {
      out.push_back(v[i]);
      continue;
    }
    char c = v[++i];
    switch (c) {
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      // Two hex digits follow: for \x1b, i stands on the x, the digits "1b" give 27, and i += 2
      // leaves i on the b so that the loop's own step moves past it. std::stoi throws if no hex
      // digit follows.
      case 'x':
        out.push_back(static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16)));
        i += 2;
        break;
      // Covers the escaped quote and the escaped backslash, which stand for themselves.
      default:
        out.push_back(c);
        break;
    }
  }
  return out;
}

// Every entry of the log file so far, after flushing the logger.
std::vector<Entry> logEntries() {
  // Without the flush, entries still held by the logger would be absent from the file and the
  // counts taken by the tests would be off.
  com::log::Flush();
  std::ifstream in(logFile());
  std::vector<Entry> entries;
  std::string line;
  while (std::getline(in, line)) {
    size_t lv = line.find(" level=");
    size_t msg = line.find(" msg=");
    // Lines lacking either field are skipped, so an index into the result counts parsed entries,
    // not file lines.
    if (lv == std::string::npos || msg == std::string::npos) continue;
    lv += 7;
    // The level ends at the next space, while the message takes the rest of the line; a bare
    // message is therefore right only as the last field, and a quoted one ends at its closing
    // quote.
    entries.push_back({line.substr(lv, line.find(' ', lv) - lv), unquote(line.substr(msg + 5))});
  }
  return entries;
}

// ---------------------------------------------------------------------------------------------
// ToString

TEST(ToString, Table) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The rows cover each branch that places the decimal point: 0.001 has one digit and exponent -3,
  // giving "0." plus two zeros plus "1"; 1e23 gets 23 zeros appended; 123456.789 is split after
  // six digits. Eight-bit integers must print as numbers, not characters, and the vector, the
  // optional and nullptr fall to the template's empty text.
  const Case cases[] = {
      {com::util::ToString(true), "true"},
      {com::util::ToString(false), "false"},
      {com::util::ToString(2.50), "2.5"},
      {com::util::ToString(1.5), "1.5"},
      {com::util::ToString(100.0), "100"},
      {com::util::ToString(0.001), "0.001"},
      {com::util::ToString(0.0), "0"},
      {com::util::ToString(-0.5), "-0.5"},
      {com::util::ToString(1e21), "1000000000000000000000"},
      {com::util::ToString(1e23), "100000000000000000000000"},
      {com::util::ToString(1e-7), "0.0000001"},
      {com::util::ToString(123456.789), "123456.789"},
      {com::util::ToString(0.1f), "0.10000000149011612"},
      {com::util::ToString(2.5f), "2.5"},
      {com::util::ToString(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {com::util::ToString(std::numeric_limits<double>::infinity()), "+Inf"},
      {com::util::ToString(-std::numeric_limits<double>::infinity()), "-Inf"},
      {com::util::ToString(int8_t{-5}), "-5"},
      {com::util::ToString(uint8_t{200}), "200"},
      {com::util::ToString(int16_t{-32768}), "-32768"},
      {com::util::ToString(uint16_t{65535}), "65535"},
      {com::util::ToString(int32_t{-7}), "-7"},
      {com::util::ToString(uint32_t{4294967295u}), "4294967295"},
      {com::util::ToString(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {com::util::ToString(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {com::util::ToString(std::string("abc")), "abc"},
      {com::util::ToString(std::string_view("a b")), "a b"},
      {com::util::ToString("lit"), "lit"},
      {com::util::ToString(static_cast<const char*>(nullptr)), ""},
      {com::util::ToString(std::vector<int>{1, 2}), ""},
      {com::util::ToString(std::optional<int>()), ""},
      {com::util::ToString(nullptr), ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

// Whatever the magnitude, the text has no exponent and reads back as the same double.
TEST(ToString, DoublesRoundTripWithoutExponent) {
  // A fixed seed yields the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(12345);
  // Edges first: the smallest subnormal, the smallest normal and the largest finite double, then
  // 2^53 + 1, which no double can hold and which is rounded to 9007199254740992 before the call.
  std::vector<double> values = {5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 9007199254740993.0, 0.1 + 0.2,
                                -1e-300};
  for (int i = 0; i < 2000; ++i) {
    // Random bit patterns spread the values over the whole exponent range, which a uniform range
    // of numbers would not; patterns that are NaN or infinite are left out because their text is
    // not decimal digits.
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
  }
  for (double v : values) {
    std::string s = com::util::ToString(v);
    ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    // Exact equality is intended: a tolerance would hide a lost digit.
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
}

// ---------------------------------------------------------------------------------------------
// ReadJson

struct TestCfg {
  int ID = 0;
  std::string TcpListenIp;
  int HttpPort = 0;
  std::vector<std::string> NSQ;
};

// No test calls this directly; ReadJson reaches it through the argument type, so the name and
// parameter types have to stay as they are.
void DecodeJson(const nlohmann::json& j, TestCfg& c) {
  com::util::DecodeField(j, "ID", c.ID);
  com::util::DecodeField(j, "TcpListenIp", c.TcpListenIp);
  com::util::DecodeField(j, "HttpPort", c.HttpPort);
  com::util::DecodeField(j, "NSQ", c.NSQ);
}

// Its decoder throws whatever the JSON holds, which separates decoder errors from parse errors.
struct Rejecting {};
void DecodeJson(const nlohmann::json&, Rejecting&) { throw std::runtime_error("rejected as it stands"); }

class ReadJsonTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the path is handed out.
    std::ofstream(path) << text;
    return path;
  }
  // Must stay declared before dir_, which is initialised from it. GoogleTest builds a new fixture
  // for each test, so files are not shared between tests.
  TempDir tmp_;
  const std::string dir_ = tmp_.path().string();
};

TEST_F(ReadJsonTest, MissingFileGivesOpenError) {
  TestCfg c;
  std::string path = dir_ + "/absent.json";
  auto err = com::util::ReadJson(c, path);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "open " + path + ": No such file or directory");
}

TEST_F(ReadJsonTest, DirectoryGivesReadError) {
  TestCfg c;
  // On Linux a directory can be opened for reading and only the read fails, hence "read" and not
  // "open" in the message.
  auto err = com::util::ReadJson(c, dir_);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "read " + dir_ + ": Is a directory");
}

TEST_F(ReadJsonTest, BadJsonIsAnError) {
  // In order: empty text, an object cut short, text after a complete object, and a key without
  // quotes.
  for (const char* text : {"", "{\"ID\": 1", "{\"ID\": 1} x", "{ID: 1}"}) {
    TestCfg c;
    auto err = com::util::ReadJson(c, write("bad.json", text));
    ASSERT_TRUE(err) << text;
    EXPECT_NE(err->find("parse error"), std::string::npos) << *err;
  }
}

TEST_F(ReadJsonTest, KeysMatchIgnoringCaseAndUnknownKeysAreIgnored) {
  TestCfg c;
  c.HttpPort = 99;  // absent from the file: stays as it was
  auto err = com::util::ReadJson(
      c, write("ok.json", R"({"id": 7, "TCPLISTENIP": "10.0.0.1", "nsq": ["a:1", "b:2"], "Extra": {"x": 1}})"));
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(c.ID, 7);
  EXPECT_EQ(c.TcpListenIp, "10.0.0.1");
  EXPECT_EQ(c.HttpPort, 99);
  EXPECT_EQ(c.NSQ, (std::vector<std::string>{"a:1", "b:2"}));
}

TEST_F(ReadJsonTest, ExactKeyWinsOverFoldedOne) {
  TestCfg c;
  // The exact key stands between the two folded ones, both in the text and in sorted key order, so
  // taking simply the first or the last match would fail.
  auto err = com::util::ReadJson(c, write("dup.json", R"({"httpport": 1, "HttpPort": 2, "HTTPPORT": 3})"));
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(c.HttpPort, 2);
}

TEST_F(ReadJsonTest, WrongTypeNamesTheField) {
  TestCfg c;
  auto err = com::util::ReadJson(c, write("type.json", R"({"ID": "seven"})"));
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("ID"), std::string::npos) << *err;
  EXPECT_NE(err->find("must be number"), std::string::npos) << *err;

  err = com::util::ReadJson(c, write("array.json", R"([1, 2])"));
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("array"), std::string::npos) << *err;
}

TEST_F(ReadJsonTest, DecoderErrorReturnedUnchanged) {
  Rejecting r;
  auto err = com::util::ReadJson(r, write("any.json", "{}"));
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "rejected as it stands");
}

TEST(FindKeyFold, NotAnObject) {
  EXPECT_EQ(com::util::FindKeyFold(nlohmann::json::array({1}), "a"), nullptr);
  EXPECT_EQ(com::util::FindKeyFold(nlohmann::json(), "a"), nullptr);
  auto obj = nlohmann::json::parse(R"({"Ab": 1})");
  // "Ab" is only a prefix of "abc" when case is ignored; the whole key has to match.
  EXPECT_EQ(com::util::FindKeyFold(obj, "abc"), nullptr);
  ASSERT_NE(com::util::FindKeyFold(obj, "aB"), nullptr);
  EXPECT_EQ(*com::util::FindKeyFold(obj, "aB"), 1);
}

// ---------------------------------------------------------------------------------------------
// HostIpv4Addresses

TEST(HostIpv4Addresses, DottedIPv4WithoutLoopback) {
  // The old entry is no dotted address, so inet_pton below fails if the call appends to the vector
  // instead of replacing its content.
  std::vector<std::string> ips{"stale"};
  ASSERT_EQ(com::util::HostIpv4Addresses(ips), std::nullopt);
  for (const std::string& ip : ips) {
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
    EXPECT_NE(ntohl(a.s_addr) >> 24, 127u) << ip;
  }
}

// ---------------------------------------------------------------------------------------------
// WaitForStopSignal

TEST(WaitForStopSignal, LogsThenRunsFOnEachStopSignal) {
  ASSERT_TRUE(stopSignalsBlocked);
  const std::string& file = logFile();
  ASSERT_FALSE(file.empty());
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
    size_t before = logEntries().size();
    // Written on the watcher thread and read here only after join, which is why neither needs a
    // lock.
    std::vector<Entry> seenByF;
    bool ran = false;
    std::thread watcher([&] {
      com::util::WaitForStopSignal([&] {
        ran = true;
        // The log is read inside the callback to prove that both entries were written before it
        // ran; reading after the join would not show the order.
        seenByF = logEntries();
      });
    });
    // The signal may arrive before the watcher waits for it. Being blocked, it stays pending until
    // then, so no delay is needed.
    ASSERT_EQ(kill(getpid(), sig), 0);
    watcher.join();
    ASSERT_TRUE(ran) << sig;
    // Guards the two index reads below, which would otherwise run past the end.
    ASSERT_GE(seenByF.size(), before + 2) << sig;
    const Entry& signal = seenByF[before];
    const Entry& closing = seenByF[before + 1];
    EXPECT_EQ(signal.level, "warning");
    EXPECT_EQ(signal.msg, std::string("Signal: ") + com::util::SignalName(sig));
    EXPECT_EQ(closing.level, "info");
    EXPECT_EQ(closing.msg, "server closing ...");
  }
}

TEST(WaitForStopSignal, SignalNames) {
  EXPECT_STREQ(com::util::SignalName(SIGINT), "interrupt");
  EXPECT_STREQ(com::util::SignalName(SIGTERM), "terminated");
  EXPECT_STREQ(com::util::SignalName(SIGQUIT), "quit");
  // Not a stop signal, so it takes the numbered form; 10 is its number on common Linux platforms
  // such as x86.
  EXPECT_STREQ(com::util::SignalName(SIGUSR1), "signal 10");
}

// ---------------------------------------------------------------------------------------------
// LogStack

struct Frame {
  int depth = -1;
  std::string func, file;
  int line = -1;
};

// The frame lines logged since entry `from`, parsed back.
std::vector<Frame> frames(size_t from) {
  std::vector<Frame> out;
  auto entries = logEntries();
  for (size_t i = from; i < entries.size(); ++i) {
    const std::string& m = entries[i].msg;
    if (entries[i].level != "error" || m.rfind("frame ", 0) != 0) continue;
    Frame f;
    size_t colon = m.find(":[func:");
    // Searched from the end, because a demangled function name may itself contain commas and
    // colons.
    size_t file = m.rfind(",file:");
    size_t line = m.rfind(",line:");
    if (colon == std::string::npos || file == std::string::npos || line == std::string::npos) continue;
    // For "frame 12:[func:f,file:a.cc,line:7]" the colon is at 8, so two characters from 6 give
    // 12; the name starts at 15, and std::stoi stops at the bracket after 7.
    f.depth = std::stoi(m.substr(6, colon - 6));
    f.func = m.substr(colon + 7, file - colon - 7);
    f.file = m.substr(file + 6, line - file - 6);
    f.line = std::stoi(m.substr(line + 6));
    EXPECT_EQ(m.substr(m.size() - 2), "]\n") << m;
    out.push_back(f);
  }
  return out;
}

void expectDepthsInOrder(const std::vector<Frame>& fs) {
  for (size_t i = 0; i < fs.size(); ++i) EXPECT_EQ(fs[i].depth, static_cast<int>(i));
}

TEST(LogStack, FirstItselfThenTheCaller) {
  // The logger must be set up first, since logEntries flushes it before asking for the file; the
  // comma fixes that order.
  size_t before = (logFile(), logEntries().size());
  // Holds only while the call is on the very next line; anything put between them shifts the
  // expected number.
  int callLine = __LINE__ + 1;
  com::util::LogStack();
  auto fs = frames(before);
  ASSERT_GE(fs.size(), 3u);
  expectDepthsInOrder(fs);
  EXPECT_EQ(fs[0].func, "com::util::LogStack()");
  EXPECT_NE(fs[0].file.find("com/util/stack.cc"), std::string::npos) << fs[0].file;
  EXPECT_GT(fs[0].line, 0);
  EXPECT_NE(fs[1].func.find("LogStack_FirstItselfThenTheCaller_Test::TestBody"), std::string::npos) << fs[1].func;
  EXPECT_NE(fs[1].file.find("com/util/util_test.cc"), std::string::npos) << fs[1].file;
  EXPECT_EQ(fs[1].line, callLine);
}

int throwLine = 0;
int tryLine = 0;

// Kept out of line, like the catching function below, so that each has its own frame; the recorded
// number needs the throw on the line right after it.
__attribute__((noinline)) void throwSomething() {
  throwLine = __LINE__ + 1;
  throw std::runtime_error("boom");
}

__attribute__((noinline)) void recoverAndPrint() {
  try {
    // Names the line of the call inside the try, which is where the catching function's frame
    // points; the two lines must stay adjacent.
    tryLine = __LINE__ + 1;
    throwSomething();
  } catch (const std::exception&) {
    com::util::LogStack();
  }
}

// Inside recovery the stack shows where the failure came from: LogStack, the throwing function,
// then the function that caught it and its callers, each once.
TEST(LogStack, InsideCatchBlockShowsTheThrowSite) {
  size_t before = (logFile(), logEntries().size());
  // The join also makes the line numbers recorded on that thread visible here.
  std::thread t([] { recoverAndPrint(); });
  t.join();
  auto fs = frames(before);
  ASSERT_GE(fs.size(), 3u);
  expectDepthsInOrder(fs);
  EXPECT_EQ(fs[0].func, "com::util::LogStack()");
  EXPECT_NE(fs[1].func.find("throwSomething"), std::string::npos) << fs[1].func;
  // Relies on LogStack stepping back one byte from the saved return address, which points past the
  // call and may belong to another line.
  EXPECT_EQ(fs[1].line, throwLine);
  EXPECT_NE(fs[2].func.find("recoverAndPrint"), std::string::npos) << fs[2].func;
  EXPECT_EQ(fs[2].line, tryLine);
  int seen = 0;
  // The catching function is on both the live stack and the saved one; a faulty merge would list
  // it twice.
  for (const auto& f : fs) seen += f.func.find("recoverAndPrint") != std::string::npos;
  EXPECT_EQ(seen, 1);
}

// A stack printed in a catch block for an exception this thread did not throw (handed over from
// another thread) is the live stack only.
TEST(LogStack, RethrownFromAnotherThreadShowsTheLiveStack) {
  // Keeps the exception object alive after the throwing thread ends. The throw was recorded in
  // that thread's own thread_local record, and rethrowing here does not pass through __cxa_throw,
  // so this thread's record does not match.
  std::exception_ptr e;
  std::thread([&] {
    try {
      throwSomething();
    } catch (...) {
      e = std::current_exception();
    }
  }).join();
  size_t before = (logFile(), logEntries().size());
  try {
    std::rethrow_exception(e);
  } catch (const std::exception&) {
    com::util::LogStack();
  }
  auto fs = frames(before);
  ASSERT_GE(fs.size(), 2u);
  EXPECT_NE(fs[1].func.find("RethrownFromAnotherThreadShowsTheLiveStack"), std::string::npos) << fs[1].func;
}

}  // namespace

// ---- Ownership checks

TEST(TaskScope, NamesTheCurrentTaskAndNests) {
  // Only the addresses matter, as task identities; the values are not used.
  int a = 0, b = 0;
  EXPECT_EQ(com::util::CurrentTask(), nullptr);
  {
    com::util::TaskScope outer(&a);
    EXPECT_EQ(com::util::CurrentTask(), &a);
    {
      com::util::TaskScope inner(&b);
      EXPECT_EQ(com::util::CurrentTask(), &b);
    }
    EXPECT_EQ(com::util::CurrentTask(), &a);
    // Another thread runs no task of this one's.
    const void* seen = &a;
    // Starting from &a, a null result proves that the thread really wrote its answer.
    std::thread([&] { seen = com::util::CurrentTask(); }).join();
    EXPECT_EQ(seen, nullptr);
  }
  EXPECT_EQ(com::util::CurrentTask(), nullptr);
}

TEST(TaskScope, ChecksAbortOffTheirTaskInCheckedBuilds) {
  if (!com::util::kOwnerChecks) GTEST_SKIP() << "ownership checks are built in debug and sanitizer builds only";
  // This style runs the death test in a freshly executed copy of the binary, which avoids trouble
  // from forking a process that has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int owner = 0;
  // No scope is open yet, so there is no current task and the check must abort.
  EXPECT_DEATH(ASSERT_ON_TASK(&owner, "the owner's task"), "must run on the owner's task");
  {
    com::util::TaskScope scope(&owner);
    ASSERT_ON_TASK(&owner, "the owner's task");  // passes
    EXPECT_DEATH(ASSERT_NOT_ON_TASK(&owner, "the owner's task"), "must run not on the owner's task");
  }
  ASSERT_NOT_ON_TASK(&owner, "the owner's task");  // passes
}

namespace com::util {
namespace {

// The process's own CPU time grows as it spins; a pid that names no process reads as unknown.
TEST(ProcessCpu, GrowsWithWorkAndIsUnknownWithoutAProcess) {
  const double before = ProcessCpuSeconds(::getpid());
  ASSERT_FALSE(std::isnan(before));
  // Volatile keeps the compiler from dropping the work; the loop ends once 0.02 seconds of CPU
  // time, not elapsed time, have been used.
  volatile uint64_t x = 0;
  while (ProcessCpuSeconds(::getpid()) < before + 0.02) x = x + 1;
  EXPECT_TRUE(std::isnan(ProcessCpuSeconds(0)));
  EXPECT_TRUE(std::isnan(ProcessCpuSeconds(std::numeric_limits<int>::max())));
}

}  // namespace
}  // namespace com::util
