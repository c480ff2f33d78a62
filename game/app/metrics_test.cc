// The metrics page served by the diagnostics server in-process, and paths that feed it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "com/metrics/testing.h"
#include "game/app/diagnostics.h"
#include "game/configs/configs.h"
#include "game/network/client_message_table.h"
#include "pb/msg_config.pb.h"
#include "pb/msg_id_cli2ser.pb.h"
#include "pb/msg_player.pb.h"

namespace game::app {
namespace {

using com::metrics::testing::SampleOf;

// Runs the diagnostics server inside the test process and checks its metrics page over real HTTP.
// The fixture gives each test its own server on a loopback port, with the accept loop on a second
// thread, and page() fetches the text that the tests parse. The metrics live in a registry shared
// by the process and outlast a single test, so the tests of counters take one page before and one
// after their actions and compare the difference.
class MetricsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterDiagnostics(svr_);
    // The system picks a free port, so runs side by side do not collide. Binding before the thread
    // starts makes the port known to the client.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    serve_ = std::thread([this] { svr_.listen_after_bind(); });
    // Waits for the accept loop, for roughly 10 seconds at the least before giving up. stop() has
    // an effect only on a running server, so a test must not get to TearDown before the loop is
    // up.
    for (int i = 0; i < 10000 && !svr_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(svr_.is_running());
  }
  void TearDown() override {
    // stop() makes listen_after_bind return, and only then can the join finish. The thread is not
    // joinable when SetUp failed at the port check, as TearDown runs even then.
    svr_.stop();
    if (serve_.joinable()) serve_.join();
  }

  // GET /metrics: the body, with the status and content type checked.
  std::string page() {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(10, 0);
    auto res = cli.Get("/metrics");
    // Without an answer there is no response to look into; the failure is recorded and an empty
    // page returned.
    if (!res) {
      ADD_FAILURE() << "no answer: " << httplib::to_string(res.error());
      return {};
    }
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4");
    return res->body;
  }

  httplib::Server svr_;
  int port_ = 0;
  std::thread serve_;
};

// The whole page as the server has it, with every metric this process registers: each sample
// line belongs to the metric whose HELP and TYPE came just before it (a histogram's through its
// _bucket/_sum/_count), is well formed, and no metric appears twice.
TEST_F(MetricsPage, EveryLineIsWellFormedExposition) {
  const std::string body = page();
  ASSERT_FALSE(body.empty());
  ASSERT_EQ(body.back(), '\n');
  // Group 1 is the name, group 2 the label block and group 5 the value. In
  // game_session_queue_depth{queue="send"} 5 they are the name, {queue="send"} and 5. Label values
  // may contain a backslash, quote or line break only in escaped form.
  const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*",?)*\})? (\S+))");
  const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .*)");
  const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram))");
  std::istringstream in(body);
  // `helped` is the name from the latest HELP line; `current` and `currentType` come from the
  // latest TYPE line and say which metric the following samples must belong to.
  std::string line, current, currentType, helped;
  std::set<std::string> seen;
  std::map<std::string, std::string> types;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, help)) {
      helped = m[1];
      // insert reports false for a name already seen, which catches a metric whose block is
      // written twice.
      EXPECT_TRUE(seen.insert(helped).second) << "metric twice: " << helped;
    } else if (std::regex_match(line, m, type)) {
      EXPECT_EQ(m[1], helped) << line;
      current = m[1];
      currentType = m[2];
      types[current] = currentType;
    } else if (std::regex_match(line, m, sample)) {
      std::string name = m[1];
      if (currentType == "histogram") {
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
          // Cuts a histogram's sample name back to its metric: db_task_duration_seconds_bucket
          // becomes db_task_duration_seconds, which the comparison below expects.
          if (name == current + suffix) name = current;
        }
        // Looks at the name as matched, since `name` has lost its suffix by now. A bucket without
        // its upper bound would mean nothing to a reader.
        if (m[1] == current + "_bucket") {
          EXPECT_NE(line.find("le=\""), std::string::npos) << line;
        }
      }
      EXPECT_EQ(name, current) << line;
      // stod also accepts the format's special values, such as +Inf and NaN.
      EXPECT_NO_THROW((void)std::stod(m[5])) << line;
    } else {
      ADD_FAILURE() << "not exposition text: " << line;
    }
  }
  // What an operator looks for is there from the start.
  for (const auto& [name, kind] : std::map<std::string, std::string>{
           {"game_sessions_open", "gauge"},
           {"game_session_queue_depth", "gauge"},
           {"game_role_cache_roles", "gauge"},
           {"game_role_manager_queue_depth", "gauge"},
           {"db_queue_depth", "gauge"},
           {"db_task_duration_seconds", "histogram"},
           {"game_client_messages_total", "counter"},
           {"game_client_message_duration_seconds", "histogram"},
           {"mq_messages_sent_total", "counter"},
           {"mq_send_failures_total", "counter"},
           {"mq_messages_received_total", "counter"},
           {"game_config_loads_total", "counter"},
       }) {
    // A metric missing from the page reads as an empty type here, so it fails with its name in the
    // message.
    EXPECT_EQ(types[name], kind) << name;
  }
  // SampleOf gives an optional, and an empty one does not equal 0: the series has to be on the
  // page as well as be zero.
  EXPECT_EQ(SampleOf(body, "game_sessions_open"), 0);
  for (const char* state : {"init", "loading", "online", "offline"}) {
    EXPECT_EQ(SampleOf(body, std::string("game_role_cache_roles{state=\"") + state + "\"}"), 0) << state;
  }
  EXPECT_EQ(SampleOf(body, "db_queue_depth{queue=\"write\"}"), 0);
  EXPECT_EQ(SampleOf(body, "game_session_queue_depth{queue=\"event\"}"), 0);
}

// A client message counts once it reaches its handler, also when the handler throws; one that
// names no handler or does not decode does not.
TEST_F(MetricsPage, ClientMessagesAreCountedAndTimedByIdentifier) {
  network::ClientMessageTable table(0xffff);
  // The handler captures this by reference, so setting it later changes the behaviour of the
  // handler already registered.
  bool fail = false;
  table.Register(
      pb::C2SLogin, [] { return std::make_shared<pb::MsgLogin>(); },
      [&](std::shared_ptr<google::protobuf::Message>, const std::shared_ptr<online::Session>&) {
        if (fail) throw std::runtime_error("handler failed");
      });
  pb::MsgLogin login;
  login.set_acc("alice");
  const std::string ok = login.SerializeAsString();

  const std::string count = "game_client_messages_total{id=\"10\",name=\"C2SLogin\"}";
  const std::string timed = "game_client_message_duration_seconds_count{id=\"10\",name=\"C2SLogin\"}";
  // Buckets are cumulative, so the +Inf bucket holds every observation and must equal the
  // histogram's _count.
  const std::string slowest = "game_client_message_duration_seconds_bucket{id=\"10\",name=\"C2SLogin\",le=\"+Inf\"}";
  const std::string before = page();
  // The series may not exist before the first such message, hence the fallback to 0.
  const double count0 = SampleOf(before, count).value_or(0);
  const double timed0 = SampleOf(before, timed).value_or(0);

  // handle returns false for a message that was handled and true for one it turned away, as the
  // next calls show.
  EXPECT_FALSE(table.handle(pb::C2SLogin, ok, nullptr));
  EXPECT_FALSE(table.handle(pb::C2SLogin, ok, nullptr));
  // Each of these bytes says that another follows, so the first field's tag never ends and parsing
  // fails.
  EXPECT_TRUE(table.handle(pb::C2SLogin, "\xff\xff\xff", nullptr));  // does not decode
  EXPECT_TRUE(table.handle(pb::C2SReConn, ok, nullptr));             // no handler
  fail = true;
  // The exception passes through handle to the caller, yet the message is still counted and timed.
  EXPECT_THROW(table.handle(pb::C2SLogin, ok, nullptr), std::runtime_error);

  const std::string after = page();
  // Two handled messages and the one that threw make 3; the two turned away add nothing.
  EXPECT_EQ(SampleOf(after, count).value_or(0) - count0, 3);
  EXPECT_EQ(SampleOf(after, timed).value_or(0) - timed0, 3);
  EXPECT_EQ(SampleOf(after, slowest), SampleOf(after, timed));
  // A message without a handler must not even create a series under its own name.
  EXPECT_FALSE(SampleOf(after, "game_client_messages_total{id=\"11\",name=\"C2SReConn\"}"));
}

// Configuration pushes count by kind and result.
TEST_F(MetricsPage, ConfigurationLoadsAreCountedByKindAndResult) {
  const auto series = [](const char* kind, const char* result) {
    return std::string("game_config_loads_total{kind=\"") + kind + "\",result=\"" + result + "\"}";
  };
  pb::MsgOriginalCfgs good;
  auto* kv = good.add_inicfg();
  kv->set_key("k");
  kv->set_value("v");
  pb::MsgOriginalCfgs bad;
  auto* t = bad.add_tablecfgs();
  t->set_filename("HeroLevel");
  t->set_title("^MsgHeroLevelCfg T:Type L:Level .key:0,x");
  t->add_lines("1 1");

  const std::string before = page();
  // The same content is pushed twice, and both loads count: the counter follows pushes, not
  // changes.
  EXPECT_TRUE(configs::UpdateMainConfig(good));
  EXPECT_TRUE(configs::UpdateMainConfig(good));
  // The rejected push comes first, so the next line also shows that a good one is still accepted
  // after it.
  EXPECT_FALSE(configs::UpdateActivityConfig(bad));
  EXPECT_TRUE(configs::UpdateActivityConfig(good));
  const std::string after = page();
  const auto delta = [&](const char* kind, const char* result) {
    // The fallbacks differ on purpose: a series missing from the later page gives -1 - 0 = -1, so
    // an expected 0 also demands that the series is shown, even for a result that never occurred.
    return SampleOf(after, series(kind, result)).value_or(-1) - SampleOf(before, series(kind, result)).value_or(0);
  };
  EXPECT_EQ(delta("main", "ok"), 2);
  EXPECT_EQ(delta("main", "rejected"), 0);
  EXPECT_EQ(delta("activity", "ok"), 1);
  EXPECT_EQ(delta("activity", "rejected"), 1);
  EXPECT_EQ(delta("activity", "overtaken"), 0);
  // The loaded configuration is process-wide, so it is cleared for the tests that run after this
  // one.
  configs::testing::Reset();
}

}  // namespace
}  // namespace game::app
