/*
 * Checks how setup text becomes a ServerCfg, through the JSON utilities that end in DecodeJson.
 * Most tests pass text to decodeText, which goes through a real file; the deep nesting test parses
 * from memory. Failures are expected as a returned error whose text names the field, not as an
 * exception. A fresh ServerCfg is used for each decode, so no value carries over.
 */
#include "game/setup/setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "com/util/json.h"

namespace game::setup {
namespace {

// Returns ReadJson's error, or none on success. `cfg` may be partly filled after a failure, so
// callers look at the error first.
com::util::Err decodeText(const std::string& text, ServerCfg& cfg) {
  // The process ID keeps test processes running side by side from overwriting each other's file.
  // Calls within one process share the path, so they must not overlap.
  auto path = std::filesystem::temp_directory_path() / ("setup_test_" + std::to_string(::getpid()) + ".json");
  {
    // The inner block closes the stream, which flushes the text to disk before ReadJson opens the
    // file.
    std::ofstream f(path);
    f << text;
  }
  auto err = com::util::ReadJson(cfg, path.string());
  std::filesystem::remove(path);
  return err;
}

TEST(Setup, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  ServerCfg cfg;
  auto err = decodeText(R"({"id": 7, "TCPPORT": 9001, "tcplistenip": "nil", "HttpPort": 9002,
      "nsq": "127.0.0.1:4150", "NsqLookup": ["127.0.0.1:4161", "10.0.0.2:4161"], "dbid": 3,
      "dbname": "game7", "Extra": {"x": 1}})",
                        cfg);
  // The streamed *err is evaluated only when the assertion fails, so an empty error is never
  // dereferenced.
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(cfg.ID, 7u);
  EXPECT_EQ(cfg.TcpPort, 9001);
  EXPECT_EQ(cfg.TcpListenIp, "nil");
  EXPECT_EQ(cfg.HttpPort, 9002);
  EXPECT_EQ(cfg.NSQ, "127.0.0.1:4150");
  EXPECT_EQ(cfg.NSQLookup, (std::vector<std::string>{"127.0.0.1:4161", "10.0.0.2:4161"}));
  EXPECT_EQ(cfg.DBID, 3);
  EXPECT_EQ(cfg.DBName, "game7");
}

// The optional fields must keep the defaults from the struct, while the others stay zero or empty.
TEST(Setup, MissingKeysStayZero) {
  ServerCfg cfg;
  auto err = decodeText(R"({"ID": 1})", cfg);
  ASSERT_FALSE(err);
  EXPECT_EQ(cfg.ID, 1u);
  EXPECT_EQ(cfg.TcpPort, 0);
  EXPECT_TRUE(cfg.TcpListenIp.empty());
  EXPECT_TRUE(cfg.NSQLookup.empty());
  EXPECT_EQ(cfg.SaveIntervalSec, 10) << "optional keys keep their defaults";
  EXPECT_EQ(cfg.StopTimeoutSec, 30);
  EXPECT_EQ(cfg.LogLevel, 6) << "trace unless set";
  EXPECT_EQ(cfg.LogMaxMiB, 2048);
}

TEST(Setup, WholeNumbersWrittenAsFloatsAreTaken) {
  ServerCfg cfg;
  // 7.0 and -3.0 take readInt's float branch, while 0 is an ordinary integer at the lowest allowed
  // interval.
  ASSERT_FALSE(decodeText(R"({"ID": 7.0, "DBID": -3.0, "SaveIntervalSec": 0})", cfg));
  EXPECT_EQ(cfg.ID, 7u);
  EXPECT_EQ(cfg.DBID, -3);
  EXPECT_EQ(cfg.SaveIntervalSec, 0) << "0 saves only when a role goes offline";
}

TEST(Setup, LogLevelByNameOrNumberAndLogSpace) {
  // Level numbers rise with detail: info is 4, warning 3 and trace 6. The null case must leave the
  // default of 6 in place.
  const std::pair<const char*, int> cases[] = {
      {R"({"LogLevel": "info"})", 4},  {R"({"loglevel": "WARNING"})", 3}, {R"({"LogLevel": 2})", 2},
      {R"({"LogLevel": "trace"})", 6}, {R"({"LogLevel": null})", 6},
  };
  for (const auto& [text, want] : cases) {
    ServerCfg cfg;
    ASSERT_FALSE(decodeText(text, cfg)) << text;
    EXPECT_EQ(cfg.LogLevel, want) << text;
  }
  ServerCfg cfg;
  ASSERT_FALSE(decodeText(R"({"LogMaxMiB": 64})", cfg));
  EXPECT_EQ(cfg.LogMaxMiB, 64);
}

// Type errors mention the field as "ServerCfg.<field>", while range errors start with "setup:" and
// give the bare name, hence the two styles in `mentions`.
TEST(Setup, BadInputIsAnErrorNotACrash) {
  struct Case {
    const char* name;
    const char* text;
    const char* mentions;
  };
  // The ID rows reach different checks in readInt: -1 the signed one, 4294967296 the unsigned one,
  // and 1e300 the float one. A save interval of -1 fits its type and fails only DecodeJson's own
  // limit.
  const Case cases[] = {
      {"id as text", R"({"ID": "7"})", "ServerCfg.ID"},
      {"negative id", R"({"ID": -1})", "ServerCfg.ID"},
      {"id above 32 bits", R"({"ID": 4294967296})", "ServerCfg.ID"},
      {"fractional port", R"({"TcpPort": 90.5})", "ServerCfg.TcpPort"},
      // Out of range as a double: refused before any conversion is tried.
      {"huge id as a float", R"({"ID": 1e300})", "ServerCfg.ID"},
      {"negative id as a float", R"({"ID": -1.0})", "ServerCfg.ID"},
      {"id of 2^32 as a float", R"({"ID": 4294967296.0})", "ServerCfg.ID"},
      {"port of 2^63 as a float", R"({"TcpPort": 9223372036854775808.0})", "ServerCfg.TcpPort"},
      {"negative save interval", R"({"SaveIntervalSec": -1})", "SaveIntervalSec"},
      {"stop timeout of 0", R"({"StopTimeoutSec": 0})", "StopTimeoutSec"},
      {"lookup not a list", R"({"NSQLookup": "127.0.0.1:4161"})", "ServerCfg.NSQLookup"},
      {"lookup with a number", R"({"NSQLookup": ["a", 5]})", "ServerCfg.NSQLookup"},
      {"name as number", R"({"DBName": 5})", "ServerCfg.DBName"},
      {"top level array", R"([1, 2])", "ServerCfg"},
      {"not json", R"({"ID": 1,)", ""},
      {"empty file", "", ""},
      {"unknown log level", R"({"LogLevel": "verbose"})", "LogLevel"},
      {"log level out of range", R"({"LogLevel": 7})", "LogLevel"},
      {"log level as list", R"({"LogLevel": ["info"]})", "LogLevel"},
      {"no log space", R"({"LogMaxMiB": 0})", "LogMaxMiB"},
      {"log space as text", R"({"LogMaxMiB": "2G"})", "ServerCfg.LogMaxMiB"},
  };
  for (const auto& c : cases) {
    ServerCfg cfg;
    auto err = decodeText(c.text, cfg);
    // Must stop the test when there is no error, because the next line dereferences it.
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err->find(c.mentions), std::string::npos) << c.name << ": " << *err;
  }
}

// Arrays and objects nested deeply where a number, text or list of texts belongs: refused with
// an error naming the field, not by writing the value out (which recursed once per level and ended
// the process on a stack overflow).
TEST(Setup, DeeplyNestedValuesAreAnErrorNotACrash) {
  // Deep enough that one recursive call per level would be expected to exhaust the stack.
  const size_t depth = 300000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  struct Case {
    std::string text;
    const char* mentions;
  };
  // Each row reaches shown by another route: readInt, an element inside readStrings, the LogLevel
  // message, and readString, where the outer object is shown as {...}.
  const Case cases[] = {
      {R"({"ID": )" + nested + "}", "cannot unmarshal array [...] into field ServerCfg.ID of type uint32"},
      {R"({"NSQLookup": [)" + nested + "]}", "into field ServerCfg.NSQLookup"},
      {R"({"LogLevel": )" + nested + "}", "setup: LogLevel [...] is not one of"},
      {R"({"DBName": {"a": )" + nested + "}}", "cannot unmarshal object {...} into field ServerCfg.DBName"},
  };
  for (const auto& c : cases) {
    ServerCfg cfg;
    auto err = com::util::ParseJson(cfg, c.text);
    ASSERT_TRUE(err) << c.mentions;
    EXPECT_NE(err->find(c.mentions), std::string::npos) << *err;
  }
  // Long scalars are cut short in the message.
  ServerCfg cfg;
  // With its quotes the value dumps to 1002 characters and is cut to 67, which leaves the rest of
  // the message room below the limit of 200.
  auto err = com::util::ParseJson(cfg, R"({"TcpPort": ")" + std::string(1000, 'x') + R"("})");
  ASSERT_TRUE(err);
  EXPECT_LT(err->size(), 200u) << *err;
  EXPECT_NE(err->find("ServerCfg.TcpPort"), std::string::npos) << *err;
}

TEST(Setup, MissingFileIsAnError) {
  ServerCfg cfg;
  // The folder does not exist either, so the open fails and must come back as an error, not as a
  // ServerCfg full of defaults.
  auto err = com::util::ReadJson(cfg, "/nonexistent/setup.json");
  ASSERT_TRUE(err);
}

}  // namespace
}  // namespace game::setup
