// The producer's outbox: sends that never wait, what survives a stalled, lost or restarted daemon,
// and what is dropped (with its warning and its count) when it cannot be sent.
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "com/metrics/testing.h"
#include "com/mq/session.h"
#include "com/mq/testing.h"
#include "testsupport/bus_daemon.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_nsqd.h"
#include "testsupport/log_capture.h"
#include "tools/nsqd/raw_client.h"

namespace com::mq {
namespace {

using namespace std::chrono_literals;
using google::protobuf::StringValue;
using metrics::testing::DefaultSample;
using testsupport::BusDaemonProcess;
using testsupport::Eventually;
using testsupport::FakeNsqd;
using testsupport::LogCapture;
using tools::nsqd::RawClient;

// The bus body used throughout these tests: one string, so that a packet seen on the wire can be
// told apart by its value alone.
StringValue sv(const std::string& s) {
  StringValue v;
  v.set_value(s);
  return v;
}

// The StringValue inside a bus packet.
std::string valueOf(const std::string& packet) {
  // The packet header has to come off first: what is left in the body is the serialized
  // StringValue.
  Packet p = ParsePacket(packet);
  StringValue v;
  v.ParseFromArray(p.body.data(), int(p.body.size()));
  return v.value();
}

std::vector<std::string> valuesOf(const std::vector<std::string>& packets) {
  std::vector<std::string> out;
  for (const auto& p : packets) out.push_back(valueOf(p));
  return out;
}

// The range is half open: seq("v", 3, 8) gives v3, v4, v5, v6, v7.
std::vector<std::string> seq(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// The key matters to LatestOnly, where a newer packet takes the place of an older one. The
// heartbeats below share topic "broadcast" and key 1 for that reason.
SendOptions with(SendPolicy p, uint32_t key = 0) {
  SendOptions o;
  o.policy = p;
  o.key = key;
  return o;
}

// Builds the full sample name with its label, so "full" becomes
// mq_outbox_dropped_total{cause="full"}.
std::string dropped(const char* cause) { return std::string("mq_outbox_dropped_total{cause=\"") + cause + "\"}"; }

// A subscriber that reads packets straight off a daemon.
struct RawSubscriber {
  std::unique_ptr<RawClient> c;
  RawSubscriber(uint16_t port, const std::string& topic) : c(testsupport::SubscribeRaw(port, topic, "check", 2500)) {}
  // The values of the next n packets, each finished.
  std::vector<std::string> Take(size_t n) {
    std::vector<std::string> out;
    // A read that gives nothing, or a frame that is not a message (type 2), ends the loop early.
    // The caller then gets a shorter vector and its comparison fails, instead of the test waiting
    // forever.
    while (out.size() < n) {
      auto f = c->ReadSkipHeartbeat();
      if (!f || f->type != 2) break;
      // Finishing the message tells the daemon it is done with; an unfinished one would be
      // delivered again after its timeout.
      c->Cmd("FIN " + f->id);
      out.push_back(valueOf(f->body));
    }
    return out;
  }
  // True when nothing more arrives within `quiet`.
  bool Silent(std::chrono::milliseconds quiet) {
    // A message that does arrive is read here but not finished, so this belongs at the end of a
    // check.
    auto f = c->ReadSkipHeartbeat(quiet);
    return !f;
  }
};

// A short upper bound on the reconnect delay lets the outage tests get through several attempts in
// about a second.
Config fastConfig() {
  Config c = testing::TestConfig();
  c.reconnectMax = 300ms;
  return c;
}

// Five sends end in three ways. The notice and beat-3 are confirmed on the second connection, the
// battle is dropped as unconfirmed, and beat-1 and beat-2 are dropped as superseded: 2 + 1 + 2 =
// 5.
TEST(Outbox, WrittenButUnconfirmedPacketsFollowTheirPolicyWhenTheConnectionBreaks) {
  LogCapture log(com::log::Level::Trace);
  FakeNsqd fake;
  Config cfg = fastConfig();
  cfg.publishWindow = 3;  // the fourth packet waits unwritten
  NsqSession s(fake.Addr(), {}, cfg);
  // The metrics live in a registry shared by the whole process, so other tests may have moved them
  // already. The checks below compare differences from these starting values.
  const double unconfirmed0 = DefaultSample(dropped("unconfirmed")), superseded0 = DefaultSample(dropped("superseded"));
  fake.Hold(true);
  auto notice = sv("notice"), battle = sv("battle"), beat1 = sv("beat-1"), beat2 = sv("beat-2"), beat3 = sv("beat-3");
  ASSERT_FALSE(s.Send("center", 2500, &notice, 7, with(SendPolicy::ResendOnReconnect)));
  ASSERT_FALSE(s.Send("fcenter", 3502, &battle, 7, with(SendPolicy::DropIfUnconfirmed)));
  ASSERT_FALSE(s.Send("broadcast", 1, &beat1, 7, with(SendPolicy::LatestOnly, 1)));
  // All three must have been written, not just queued, before the next sends: a beat-1 still
  // waiting could be replaced in the outbox and would never show up among the bodies.
  ASSERT_TRUE(Eventually([&] { return fake.Bodies().size() == 3; }));
  ASSERT_FALSE(s.Send("broadcast", 1, &beat2, 7, with(SendPolicy::LatestOnly, 1)));  // waits: the window is full
  ASSERT_FALSE(s.Send("broadcast", 1, &beat3, 7, with(SendPolicy::LatestOnly, 1)));  // takes beat-2's place
  // Depth counts written but unconfirmed packets as well as waiting ones: notice, battle and
  // beat-1, plus beat-3 in the place beat-2 had.
  EXPECT_EQ(s.producer->GetStats().depth, 4u);

  // The hold ends before the break so that packets written on the next connection get their
  // answers.
  fake.Hold(false);
  fake.DropConnection();
  EXPECT_FALSE(s.Flush(10s)) << "some were dropped";
  // The notice is written again; the battle is not (a second one would be a second battle); of the
  // heartbeats only the newest is ever written again.
  EXPECT_EQ(valuesOf(fake.Bodies()), (std::vector<std::string>{"notice", "battle", "beat-1", "notice", "beat-3"}));
  auto st = s.producer->GetStats();
  EXPECT_EQ(st.confirmed, 2u);
  EXPECT_EQ(st.dropped[int(DropCause::Unconfirmed)], 1u);
  // beat-2 gave way while waiting; beat-1 had been written, but a newer heartbeat existed by the
  // time it could have been written again.
  EXPECT_EQ(st.dropped[int(DropCause::Superseded)], 2u);
  EXPECT_EQ(st.depth, 0u);
  EXPECT_EQ(DefaultSample(dropped("unconfirmed")) - unconfirmed0, 1);
  EXPECT_EQ(DefaultSample(dropped("superseded")) - superseded0, 2);
  EXPECT_EQ(log.Count("send msg 3502 to fcenter dropped (unconfirmed): written but not confirmed"), 1u) << log.Text();
}

// A refusal is an answer from the daemon, unlike a broken connection, so the packet is settled by
// it. The packets on either side are confirmed as usual.
TEST(Outbox, RefusedPacketIsDroppedWithAWarningAndNotRetried) {
  LogCapture log(com::log::Level::Trace);
  FakeNsqd fake;
  NsqSession s(fake.Addr(), {}, fastConfig());
  const double refused0 = DefaultSample(dropped("refused"));
  const std::string failed = "mq_send_failures_total{id=\"2501\",name=\"Gm2CtOffline\"}";
  const std::string sent = "mq_messages_sent_total{id=\"2501\",name=\"Gm2CtOffline\"}";
  const double failed0 = DefaultSample(failed), sent0 = DefaultSample(sent);
  fake.Refuse("bad");
  for (const char* v : {"good-1", "bad", "good-2"}) {
    auto m = sv(v);
    // Send reports no error even for "bad": the refusal comes later, through the producer's
    // listener.
    ASSERT_FALSE(s.Send("center", 2501, &m, 7));
  }
  EXPECT_FALSE(s.Flush(10s));
  // "bad" appears once, which shows it was not written a second time.
  EXPECT_EQ(valuesOf(fake.Bodies()), (std::vector<std::string>{"good-1", "bad", "good-2"}));
  EXPECT_EQ(s.producer->GetStats().dropped[int(DropCause::Refused)], 1u);
  EXPECT_EQ(DefaultSample(dropped("refused")) - refused0, 1);
  // The session counts the refused packet as a failure and the two good ones as sent, each when
  // its outcome is known and not when Send returns.
  EXPECT_EQ(DefaultSample(failed) - failed0, 1);
  EXPECT_EQ(DefaultSample(sent) - sent0, 2);
  EXPECT_EQ(log.Count("send msg 2501 to center dropped (refused): E_PUB_FAILED refused by the test"), 1u) << log.Text();
  // Everything sent later is confirmed again.
  auto m = sv("good-3");
  ASSERT_FALSE(s.Send("center", 2501, &m, 7));
  EXPECT_TRUE(s.Flush(10s));
}

// A drop that is settled before Flush is called is still a failure of that Flush; a later Flush
// with nothing new dropped succeeds, and a Flush that timed out passes its drops on to the next.
TEST(Outbox, FlushReportsADropThatHappenedBeforeTheCall) {
  LogCapture log(com::log::Level::Trace);
  FakeNsqd fake;
  NsqSession s(fake.Addr(), {}, fastConfig());
  fake.Refuse("bad");
  auto bad = sv("bad");
  ASSERT_FALSE(s.Send("center", 2501, &bad, 7));
  // Waiting for the counter makes sure the drop is settled before Flush starts, which is the case
  // under test.
  ASSERT_TRUE(Eventually([&] { return s.producer->GetStats().dropped[int(DropCause::Refused)] == 1u; }));
  EXPECT_FALSE(s.Flush(10s)) << "the refused packet was sent before the call";
  EXPECT_TRUE(s.Flush(10s)) << "nothing was dropped since";

  fake.Hold(true);
  auto battle = sv("battle");
  ASSERT_FALSE(s.Send("fcenter", 3502, &battle, 7, with(SendPolicy::DropIfUnconfirmed)));
  // The refused packet was recorded as a body too, so the battle is the second one.
  ASSERT_TRUE(Eventually([&] { return fake.Bodies().size() == 2; }));
  // This false means time ran out. It must not use up the report of the drop that follows, which
  // the next Flush still owes.
  EXPECT_FALSE(s.Flush(50ms)) << "held: not settled in time";
  fake.Hold(false);
  fake.DropConnection();
  ASSERT_TRUE(Eventually([&] { return s.producer->GetStats().dropped[int(DropCause::Unconfirmed)] == 1u; }));
  EXPECT_FALSE(s.Flush(10s)) << "the timed-out Flush did not report the unconfirmed battle";
  EXPECT_TRUE(s.Flush(10s));
}

TEST(Outbox, FullOutboxDropsTheOldestWaitingAndKeepsTheRestInOrder) {
  LogCapture log(com::log::Level::Trace);
  // Nothing listens on these ports until the daemon is started further down, so the packets sent
  // before that stay in the outbox.
  const uint16_t tcp = uint16_t(testsupport::FreePort()), http = uint16_t(testsupport::FreePort());
  Config cfg = fastConfig();
  // With room for 5 and 8 sends, v5, v6 and v7 each push out the oldest waiting packet: v0, v1 and
  // v2 go, v3 to v7 stay.
  cfg.outboxMaxMessages = 5;
  NsqSession s("127.0.0.1:" + std::to_string(tcp), {}, cfg);
  const double full0 = DefaultSample(dropped("full"));
  const double reconnects0 = DefaultSample("mq_producer_reconnects_total");
  for (const auto& v : seq("v", 0, 8)) {
    auto m = sv(v);
    ASSERT_FALSE(s.Send("center", 2500, &m, 7)) << "a full outbox is not the sender's failure";
  }
  auto st = s.producer->GetStats();
  EXPECT_EQ(st.dropped[int(DropCause::Full)], 3u);
  EXPECT_EQ(st.depth, 5u);
  EXPECT_EQ(DefaultSample(dropped("full")) - full0, 3);
  // Three packets were dropped, but the session's limit per cause lets the first through and
  // counts the other two silently.
  EXPECT_EQ(log.Count("send msg 2500 to center dropped (full): outbox full"), 1u) << "one line a second\n"
                                                                                  << log.Text();
  EXPECT_TRUE(Eventually([&] { return log.Has("nsq producer 127.0.0.1:" + std::to_string(tcp)); })) << log.Text();

  // The daemon appears: the five newest arrive, in order.
  auto d = testsupport::StartBusDaemon(testsupport::BusDaemonOptions(tcp, http));
  // Subscribing after the producer may already have delivered is fine: nsqd keeps a topic's
  // messages until its first channel exists.
  RawSubscriber sub(tcp, "center");
  EXPECT_FALSE(s.Flush(10s)) << "three of those sent before the call were dropped";
  EXPECT_EQ(sub.Take(5), seq("v", 3, 8));
  EXPECT_EQ(s.producer->GetStats().depth, 0u);
  EXPECT_GE(DefaultSample("mq_producer_reconnects_total") - reconnects0, 1);
  EXPECT_TRUE(log.Has("connected again")) << log.Text();
}

TEST(Outbox, StalledDaemonNeitherBlocksSendsNorLosesThem) {
  LogCapture log(com::log::Level::Trace);
  BusDaemonProcess d;
  NsqSession s(d.TcpAddr(), {d.HttpAddr()}, fastConfig());
  RawSubscriber sub(d.TcpPort(), "center");
  // A confirmed and received packet proves the connection and the subscription both work before
  // the daemon is stopped, so the stall hits an established connection.
  auto warm = sv("warm");
  ASSERT_FALSE(s.Send("center", 2500, &warm, 7));
  ASSERT_TRUE(s.Flush(10s));
  ASSERT_EQ(sub.Take(1), std::vector<std::string>{"warm"});
  const double rtt0 = DefaultSample("mq_publish_rtt_seconds_count");

  // SIGSTOP freezes the process but leaves its sockets open: the producer sees no error, just no
  // answers.
  d.Signal(SIGSTOP);
  constexpr int kN = 600;  // more than the publish window: some are written, the rest wait
  std::atomic<int> sent{0}, failed{0};
  // The sends run on their own thread so that the test can put a time limit on them; `sent` goes
  // up after a Send has returned.
  std::thread sender([&] {
    for (const auto& v : seq("n", 0, kN)) {
      auto m = sv(v);
      if (s.Send("center", 2500, &m, 7)) ++failed;
      ++sent;
    }
  });
  // Every send returns while the daemon is still stopped.
  bool returned = Eventually([&] { return sent == kN; }, 20s);
  sender.join();
  ASSERT_TRUE(returned);
  EXPECT_EQ(failed, 0);
  EXPECT_FALSE(s.Flush(200ms)) << "nothing can be confirmed while the daemon is stopped";
  // None of the 600 is confirmed, so written and waiting packets alike still count towards the
  // depth.
  EXPECT_EQ(s.producer->GetStats().depth, size_t(kN));
  EXPECT_GE(DefaultSample("mq_outbox_depth"), kN);

  d.Signal(SIGCONT);
  EXPECT_TRUE(s.Flush(20s));
  // The exact sequence shows no loss, no duplicate and no reordering across the boundary between
  // written and waiting packets.
  EXPECT_EQ(sub.Take(kN), seq("n", 0, kN));
  // Each confirmed packet should add a round-trip sample, so at least 600 new ones are expected.
  EXPECT_GE(DefaultSample("mq_publish_rtt_seconds_count") - rtt0, kN);
  EXPECT_EQ(log.Count("dropped"), 0u) << log.Text();
}

TEST(Outbox, KilledAndRestartedDaemonGetsEveryNoticeSentMeanwhileAndOnlyTheNewestHeartbeat) {
  LogCapture log(com::log::Level::Trace);
  auto d = std::make_unique<BusDaemonProcess>();
  // The restarted daemon must listen on the same ports, since the producer keeps the address it
  // was made with.
  const uint16_t tcp = d->TcpPort(), http = d->HttpPort();
  NsqSession s(d->TcpAddr(), {d->HttpAddr()}, fastConfig());
  auto first = sv("first");
  ASSERT_FALSE(s.Send("center", 2500, &first, 7));
  ASSERT_TRUE(s.Flush(10s));

  d->Kill();
  // Once the producer has noticed the loss, the packets that follow are queued with no connection
  // to write them to.
  ASSERT_TRUE(Eventually([&] { return !s.producer->GetStats().connected; }));
  // Notices and heartbeats go on while nothing listens, for longer than a few reconnect attempts.
  for (int i = 0; i < 10; ++i) {
    for (const auto& v : seq("gap" + std::to_string(i) + "-", 0, 20)) {
      auto m = sv(v);
      // Alternating between two identifiers shows that order is kept for the topic as a whole and
      // not per identifier.
      ASSERT_FALSE(s.Send("center", i % 2 ? 2501 : 2500, &m, 7));
    }
    auto hb = sv("hb" + std::to_string(i));
    ASSERT_FALSE(s.Send("broadcast", 1, &hb, 7, with(SendPolicy::LatestOnly, 1)));
    std::this_thread::sleep_for(100ms);
  }
  // Ten heartbeats under one key: hb0 to hb8 were each replaced by the next one, and hb9 still
  // waits.
  EXPECT_EQ(s.producer->GetStats().dropped[int(DropCause::Superseded)], 9u);

  d = std::make_unique<BusDaemonProcess>(tcp, http);
  auto after = sv("after");
  ASSERT_FALSE(s.Send("center", 2500, &after, 7));
  // An empty outbox says that each packet was settled, not how; the subscribers below check what
  // really arrived.
  EXPECT_TRUE(Eventually([&] { return s.producer->GetStats().depth == 0; }, 20s));
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) {
    auto part = seq("gap" + std::to_string(i) + "-", 0, 20);
    want.insert(want.end(), part.begin(), part.end());
  }
  want.push_back("after");
  RawSubscriber center(d->TcpPort(), "center");
  // 10 rounds of 20 notices and "after" make 201 packets. "first" is not among them: it was
  // confirmed before the kill, so it is not written again.
  EXPECT_EQ(center.Take(want.size()), want);
  RawSubscriber broadcast(d->TcpPort(), "broadcast");
  EXPECT_EQ(broadcast.Take(1), std::vector<std::string>{"hb9"});
  EXPECT_TRUE(broadcast.Silent(300ms));
  EXPECT_EQ(log.Count("reconnecting"), 1u) << "one warning per outage\n" << log.Text();
  d->Kill();
}

// The connection stays open but gives no answer, so the read timeout is what makes the producer
// give it up and write the notice on a new one.
TEST(Outbox, ADaemonSilentPastTheReadTimeoutIsLeftAndTheNoticeWrittenAgain) {
  LogCapture log(com::log::Level::Trace);
  FakeNsqd fake;
  Config cfg = fastConfig();
  cfg.readTimeout = 300ms;
  NsqSession s(fake.Addr(), {}, cfg);
  fake.Hold(true);
  auto n = sv("notice");
  ASSERT_FALSE(s.Send("center", 2500, &n, 7));
  // A second connection and a second body together show that the notice was written again after
  // the reconnect.
  ASSERT_TRUE(Eventually([&] { return fake.Connections() >= 2 && fake.Bodies().size() >= 2; }));
  fake.Hold(false);
  EXPECT_TRUE(s.Flush(10s));
  auto bodies = valuesOf(fake.Bodies());
  // The number of writes is not fixed, because another timeout can pass before the hold is lifted.
  // A receiver may therefore see such a packet more than once.
  EXPECT_GE(bodies.size(), 2u);
  for (const auto& b : bodies) EXPECT_EQ(b, "notice");
  EXPECT_TRUE(log.Has("read tcp " + fake.Addr() + ": i/o timeout")) << log.Text();
}

// Two sessions show both results of Stop with a deadline: true when the outbox empties in time,
// false when something had to be dropped.
TEST(Outbox, StopFlushesWithinItsDeadlineAndDropsWhatIsLeft) {
  LogCapture log(com::log::Level::Trace);
  FakeNsqd fake;
  NsqSession s(fake.Addr(), {}, fastConfig());
  auto a = sv("a");
  ASSERT_FALSE(s.Send("center", 2500, &a, 7));
  EXPECT_TRUE(s.producer->Stop(10s)) << "everything was confirmed before the stop";

  FakeNsqd held;
  held.Hold(true);
  NsqSession t(held.Addr(), {}, fastConfig());
  const double stopped0 = DefaultSample(dropped("stopped"));
  ASSERT_FALSE(t.Send("center", 2500, &a, 7));
  // The held daemon never confirms "a", so the 300 ms run out and the packet is dropped under the
  // cause "stopped".
  EXPECT_FALSE(t.producer->Stop(300ms));
  EXPECT_EQ(DefaultSample(dropped("stopped")) - stopped0, 1);
  EXPECT_TRUE(t.Send("center", 2500, &a, 7)) << "a stopped producer takes nothing";
}

}  // namespace
}  // namespace com::mq
