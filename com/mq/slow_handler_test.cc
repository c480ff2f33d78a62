// A handler that takes longer than the daemon's patience for heartbeats: the connection must live,
// because heartbeats are answered by the consumer's io thread, never by the handling thread.
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "com/mq/session.h"
#include "com/mq/testing.h"
#include "testsupport/bus_daemon.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"

namespace com::mq {
namespace {

using namespace std::chrono_literals;
using google::protobuf::StringValue;
using testsupport::Eventually;
using testsupport::LogCapture;

TEST(SlowHandler, SleepingPastTwoHeartbeatIntervalsKeepsTheConnection) {
  LogCapture log(com::log::Level::Trace);
  auto d = testsupport::StartBusDaemon();
  Config c = testing::TestConfig();
  c.heartbeatInterval = 1000ms;  // the daemon drops a connection after two unanswered heartbeats
  NsqSession s(d->TcpAddr(), {d->HttpAddr()}, c);
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<bool> inSlow{false};
  s.RegisterHandler(
      5002, [] { return std::make_shared<StringValue>(); },
      [&](std::shared_ptr<google::protobuf::Message> m, uint16_t) {
        auto v = static_cast<StringValue&>(*m).value();
        if (v == "slow") {
          inSlow = true;
          std::this_thread::sleep_for(2500ms);  // past two heartbeat intervals
        }
        std::lock_guard lk(mu);
        got.push_back(v);
      });
  s.AddConsumer("game7", "gm");
  StringValue v;
  v.set_value("slow");
  ASSERT_FALSE(s.Send("game7", 5002, &v, 1));
  ASSERT_TRUE(Eventually([&] { return inSlow.load(); }));
  v.set_value("next");
  ASSERT_FALSE(s.Send("game7", 5002, &v, 1));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return got.size() == 2;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"slow", "next"}));
  EXPECT_EQ(s.ConnectedDaemons(), 1u);
  EXPECT_FALSE(log.Has("closed")) << log.Text();
  // Finished, not timed out and requeued.
  for (const auto& st : d->Stats()) {
    if (st.topic == "game7") {
      EXPECT_EQ(st.timedOut + st.requeued, 0u);
    }
  }
}

}  // namespace
}  // namespace com::mq
