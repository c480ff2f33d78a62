// What becomes of a delivered message when its handler says so: finished once durable (and kept
// alive meanwhile), requeued with or without counting, left to the daemon at a stop.
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "com/mq/session.h"
#include "com/mq/testing.h"
#include "testsupport/bus_daemon.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "tools/nsqd/daemon.h"

namespace com::mq {
namespace {

using namespace std::chrono_literals;
using google::protobuf::StringValue;
using testsupport::Eventually;
using testsupport::LogCapture;
using tools::nsqd::Daemon;

std::unique_ptr<Daemon> startDaemon(std::chrono::milliseconds msgTimeout) {
  tools::nsqd::Options o = testsupport::BusDaemonOptions();
  o.msgTimeout = msgTimeout;
  o.scanInterval = 20ms;
  return testsupport::StartBusDaemon(o);
}

Config testConfig() {
  Config c = testing::TestConfig();
  c.touchInterval = 100ms;
  return c;
}

tools::nsqd::ChannelStats statsOf(const Daemon& d, const std::string& topic, const std::string& channel) {
  for (const auto& st : d.Stats()) {
    if (st.topic == topic && st.channel == channel) return st;
  }
  return {};
}

// Each delivery of identifier 5004 as the handler saw it; the handler's answer comes from `next`.
struct Recorder {
  std::mutex mu;
  std::vector<uint16_t> attempts;
  std::function<Outcome(size_t delivery)> next;

  void attach(NsqSession& s) {
    s.RegisterDurableHandler(
        5004, [] { return std::make_shared<StringValue>(); },
        [this](std::shared_ptr<google::protobuf::Message>, uint16_t, const Delivery& d) {
          size_t n;
          {
            std::lock_guard lk(mu);
            attempts.push_back(d.attempts);
            n = attempts.size();
          }
          EXPECT_EQ(d.msgId.size(), 16u);
          return next(n);
        });
  }
  size_t seen() {
    std::lock_guard lk(mu);
    return attempts.size();
  }
};

void publishOne(NsqSession& s) {
  StringValue v;
  v.set_value("grant");
  ASSERT_FALSE(s.Send("game7", 5004, &v, 3));
}

// A handler waiting for its write longer than the daemon's message timeout: the message is kept
// alive, not delivered a second time, and finished once the write is done.
TEST(Outcome, FinishWhenDurableOutlivesTheMessageTimeout) {
  LogCapture log(com::log::Level::Trace);
  auto d = startDaemon(400ms);
  NsqSession s(d->TcpAddr(), {d->HttpAddr()}, testConfig());
  Recorder rec;
  auto durable = std::make_shared<util::Completion>();
  rec.next = [&](size_t) { return Outcome::FinishWhen(durable); };
  rec.attach(s);
  s.AddConsumer("game7", "gm");
  publishOne(s);
  ASSERT_TRUE(Eventually([&] { return rec.seen() == 1; }));
  std::this_thread::sleep_for(1500ms);  // almost four message timeouts
  EXPECT_EQ(statsOf(*d, "game7", "gm").timedOut, 0u) << log.Text();
  EXPECT_EQ(statsOf(*d, "game7", "gm").inFlight, 1u) << "not finished before it is durable";
  durable->Set(true);
  ASSERT_TRUE(Eventually([&] { return statsOf(*d, "game7", "gm").inFlight == 0; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.seen(), 1u) << "delivered once";
  EXPECT_EQ(statsOf(*d, "game7", "gm").depth, 0u);
}

// A write that failed sends the message back, counted as an attempt; it comes again.
TEST(Outcome, FailedWriteRequeuesTheMessage) {
  LogCapture log(com::log::Level::Trace);
  auto d = startDaemon(60s);
  NsqSession s(d->TcpAddr(), {d->HttpAddr()}, testConfig());
  Recorder rec;
  rec.next = [&](size_t n) {
    if (n > 1) return Outcome::Finish();
    auto failed = std::make_shared<util::Completion>();
    failed->Set(false);
    return Outcome::FinishWhen(failed);
  };
  rec.attach(s);
  s.AddConsumer("game7", "gm");
  publishOne(s);
  ASSERT_TRUE(Eventually([&] { return rec.seen() == 2; }, 10s)) << log.Text();
  EXPECT_EQ(rec.attempts, (std::vector<uint16_t>{1, 2}));
  EXPECT_TRUE(log.Has("could not be made durable; requeued"));
  ASSERT_TRUE(Eventually([&] { return statsOf(*d, "game7", "gm").inFlight == 0; }));
  EXPECT_EQ(statsOf(*d, "game7", "gm").depth, 0u);
}

// Requeues a handler marks as not counting (a server still starting) never use up the attempts;
// counted ones do.
TEST(Outcome, OnlyCountedRequeuesUseUpTheAttempts) {
  struct Case {
    bool counts;
    size_t handled;  // deliveries that reach the handler
    bool givenUp;
  } cases[] = {
      {false, 8, false},  // seven free requeues, then finished
      {true, 5, true},    // the fifth counted requeue is the last: the sixth delivery is dropped
  };
  for (const auto& c : cases) {
    LogCapture log(com::log::Level::Trace);
    auto d = startDaemon(60s);
    NsqSession s(d->TcpAddr(), {d->HttpAddr()}, testConfig());
    Recorder rec;
    rec.next = [&](size_t n) {
      if (!c.counts && n == 8) return Outcome::Finish();
      return Outcome::Requeue(10ms, c.counts);
    };
    rec.attach(s);
    s.AddConsumer("game7", "gm");
    publishOne(s);
    ASSERT_TRUE(Eventually(
        [&] {
          return statsOf(*d, "game7", "gm").inFlight == 0 && rec.seen() >= c.handled &&
                 statsOf(*d, "game7", "gm").depth == 0;
        },
        10s))
        << log.Text();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rec.seen(), c.handled) << "counts=" << c.counts;
    EXPECT_EQ(log.Has("giving up"), c.givenUp) << log.Text();
    if (!c.counts) {
      EXPECT_EQ(rec.attempts, std::vector<uint16_t>(8, 1)) << "free requeues are not attempts";
    }
  }
}

// At a stop a message whose write does not come in time is left to the daemon, which delivers it
// again to the next consumer; the stop does not wait past its deadline.
TEST(Outcome, StopLeavesAMessageNotYetDurableToTheDaemon) {
  LogCapture log(com::log::Level::Trace);
  auto d = startDaemon(60s);
  auto s = std::make_unique<NsqSession>(d->TcpAddr(), std::vector<std::string>{d->HttpAddr()}, testConfig());
  Recorder rec;
  auto never = std::make_shared<util::Completion>();
  rec.next = [&](size_t) { return Outcome::FinishWhen(never); };
  rec.attach(*s);
  s->AddConsumer("game7", "gm");
  publishOne(*s);
  ASSERT_TRUE(Eventually([&] { return rec.seen() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  s->StopConsumers(start + 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the stop is bounded";
  EXPECT_TRUE(log.Has("not yet durable at stop")) << log.Text();
  ASSERT_TRUE(Eventually([&] { return statsOf(*d, "game7", "gm").depth == 1; })) << "back with the daemon";
}

}  // namespace
}  // namespace com::mq
