// The client against the real local daemon over loopback.
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "com/metrics/testing.h"
#include "com/mq/lookup.h"
#include "com/mq/session.h"
#include "com/mq/testing.h"
#include "testsupport/bus_daemon.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "testsupport/process.h"
#include "tools/nsqd/daemon.h"
#include "tools/nsqd/raw_client.h"

namespace com::mq {
namespace {

using namespace std::chrono_literals;
using google::protobuf::StringValue;
using testing::TestConfig;
using testsupport::Eventually;
using testsupport::LogCapture;
using testsupport::StartBusDaemon;
using tools::nsqd::Daemon;
using tools::nsqd::RawClient;

// A port that was free a moment ago (for daemons that must come up later on a known port).
uint16_t freePort() { return static_cast<uint16_t>(testsupport::FreePort()); }

// Collects what one registered identifier receives.
struct Inbox {
  // The handler holds this around both appends, so values and senders stay paired index by index.
  std::mutex mu;
  std::vector<std::string> values;
  std::vector<uint16_t> senders;
  // The factory supplies an empty StringValue for the session to parse the body into, which is why
  // the cast in the handler holds. The tests can therefore use an identifier whose name belongs to
  // another message, as long as the sender also sends a StringValue. The lambda keeps a pointer to
  // this inbox, so the inbox must not be moved after attaching.
  void attach(NsqSession& s, uint16_t id) {
    s.RegisterHandler(
        id, [] { return std::make_shared<StringValue>(); },
        [this](std::shared_ptr<google::protobuf::Message> m, uint16_t ser) {
          std::lock_guard lk(mu);
          values.push_back(static_cast<StringValue&>(*m).value());
          senders.push_back(ser);
        });
  }
  size_t size() {
    std::lock_guard lk(mu);
    return values.size();
  }
  // Returns a copy, so that a test can compare the contents without holding the lock while more
  // messages arrive.
  std::vector<std::string> snapshot() {
    std::lock_guard lk(mu);
    return values;
  }
};

StringValue sv(const std::string& s) {
  StringValue v;
  v.set_value(s);
  return v;
}

TEST(Bus, PublishAndConsumeThroughTheDaemon) {
  LogCapture log(com::log::Level::Trace);
  auto d = StartBusDaemon();
  NsqSession s(d->TcpAddr(), {d->HttpAddr()}, TestConfig());
  Inbox in;
  in.attach(s, 5002);
  s.AddConsumer("game7", "gm");
  EXPECT_TRUE(log.Has("add consumer t:game7, c:gm"));
  // A plain subscriber on a second topic, used to look at the bytes themselves rather than at what
  // the session makes of them.
  auto raw = testsupport::SubscribeRaw(d->TcpPort(), "center", "check", 10);

  auto v = sv("hello");
  // Send returns something that tests true on failure, so a false result means the message was
  // accepted. Arrival is asynchronous and has to be waited for.
  ASSERT_FALSE(s.Send("game7", 5002, &v, 7));
  ASSERT_TRUE(Eventually([&] { return in.size() == 1; }));
  EXPECT_EQ(in.snapshot()[0], "hello");
  EXPECT_EQ(in.senders[0], 7);

  // Bytes on the wire: 2500 from server 7, with and without a body.
  ASSERT_FALSE(s.Send("center", 2500, &v, 7));
  // Without a message only the 4-byte header travels.
  ASSERT_FALSE(s.Send("center", 1, nullptr, 7));
  auto f1 = raw->ReadSkipHeartbeat();
  ASSERT_TRUE(f1 && f1->type == 2);
  // The header is two big-endian 16-bit numbers: 2500 is 0x09C4 and the sender 7 is 0x0007. The
  // explicit length 4 is needed because the literal contains a zero byte, which would otherwise
  // end the string early.
  EXPECT_EQ(f1->body, std::string("\x09\xC4\x00\x07", 4) + v.SerializeAsString());
  auto f2 = raw->ReadSkipHeartbeat();
  ASSERT_TRUE(f2 && f2->type == 2);
  EXPECT_EQ(f2->body, std::string("\x00\x01\x00\x07", 4));

  EXPECT_EQ(log.Count("send to center [2500][Gm2CtLogin] "), 1u) << log.Text();
  // The send with identifier 1 reached the wire, as f2 showed, yet it leaves no line in the log.
  EXPECT_EQ(log.Count("send to center [1]"), 0u);
  EXPECT_EQ(log.Count("send to game7 [5002][Fc2GmBattleCreateAck] "), 1u);
}

TEST(Bus, PublishedAndDeliveredMessagesAreCounted) {
  using metrics::testing::DefaultSample;
  LogCapture log(com::log::Level::Trace);
  auto d = StartBusDaemon();
  NsqSession s(d->TcpAddr(), {d->HttpAddr()}, TestConfig());
  Inbox in;
  in.attach(s, 5002);
  s.AddConsumer("game7", "gm");
  // These have to match the page character for character, label order included. A misspelt series
  // reads as 0 before and after, which would make the failure check below pass without testing
  // anything.
  const std::string sent = "mq_messages_sent_total{id=\"5002\",name=\"Fc2GmBattleCreateAck\"}";
  const std::string failed = "mq_send_failures_total{id=\"5002\",name=\"Fc2GmBattleCreateAck\"}";
  const std::string received = "mq_messages_received_total{id=\"5002\",name=\"Fc2GmBattleCreateAck\"}";
  // The counters belong to the whole process and other tests add to them, so only the growth from
  // here on is compared.
  const double sent0 = DefaultSample(sent), failed0 = DefaultSample(failed), received0 = DefaultSample(received);
  auto v = sv("x");
  ASSERT_FALSE(s.Send("game7", 5002, &v, 7));
  ASSERT_FALSE(s.Send("game7", 5002, &v, 7));
  ASSERT_TRUE(Eventually([&] { return in.size() == 2; }));
  ASSERT_TRUE(s.Flush(10s));  // confirmations are counted as the producer reads them
  EXPECT_EQ(DefaultSample(sent) - sent0, 2);
  EXPECT_EQ(DefaultSample(failed) - failed0, 0);
  EXPECT_EQ(DefaultSample(received) - received0, 2);
}

// Eight threads send through one session, and a raw subscriber checks that all 800 messages arrive
// and that no sender's messages overtake each other.
TEST(Bus, ConcurrentSendersShareTheProducer) {
  LogCapture log(com::log::Level::Trace);
  auto d = StartBusDaemon();
  NsqSession s(d->TcpAddr(), {d->HttpAddr()}, TestConfig());
  auto raw = testsupport::SubscribeRaw(d->TcpPort(), "load", "all", 2500);
  constexpr int kSenders = 8, kEach = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kSenders; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The text holds sender and sequence number, such as "3:17", and the sender also goes into
        // the header, so the reader can work out what to expect from either.
        auto v = sv(std::to_string(t) + ":" + std::to_string(i));
        if (s.Send("load", 2500, &v, uint32_t(t))) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  // For each sender, the sequence number expected next. The senders may interleave freely, so a
  // single overall order can't be checked.
  std::vector<int> next(kSenders, 0);
  for (int n = 0; n < kSenders * kEach; ++n) {
    auto f = raw->ReadSkipHeartbeat();
    ASSERT_TRUE(f && f->type == 2) << n;
    // Confirms the message, so that the daemon does not count it as in flight and deliver it again
    // after its timeout.
    raw->Cmd("FIN " + f->id);
    Packet p = ParsePacket(f->body);
    StringValue v;
    ASSERT_TRUE(v.ParseFromArray(p.body.data(), int(p.body.size())));
    // Each sender's messages arrive in the order it sent them.
    EXPECT_EQ(v.value(), std::to_string(p.senderId) + ":" + std::to_string(next[p.senderId]));
    ++next[p.senderId];
  }
}

TEST(Bus, ShortBodyOnTheWireIsLoggedAndTheNextMessageHandled) {
  LogCapture log(com::log::Level::Trace);
  auto d = StartBusDaemon();
  NsqSession s(d->TcpAddr(), {d->HttpAddr()}, TestConfig());
  Inbox in;
  in.attach(s, 5002);
  s.AddConsumer("game7", "gm");
  Producer p(d->TcpAddr(), TestConfig());
  // 0x138A is 5002, followed by half of a sender number: three bytes, one short of the header. It
  // goes through a Producer directly because Publish takes the body as given, while the session's
  // Send builds a complete header.
  ASSERT_FALSE(p.Publish("game7", std::string("\x13\x8a\x00", 3)));
  ASSERT_TRUE(p.Flush(10s));  // on the daemon before the next one
  auto ok = sv("after");
  ASSERT_FALSE(s.Send("game7", 5002, &ok, 1));
  ASSERT_TRUE(Eventually([&] { return in.size() == 1; }));
  // The good message is the first one in the inbox, so the short one never reached the handler and
  // did not stop the consumer either.
  EXPECT_EQ(in.snapshot()[0], "after");
  EXPECT_TRUE(log.Has("shorter than its 4-byte header")) << log.Text();
  EXPECT_TRUE(log.Has("frame 0:[func:")) << log.Text();
}

TEST(Bus, MessagePastItsFifthAttemptIsFinishedWithoutHandling) {
  LogCapture log(com::log::Level::Trace);
  auto d = StartBusDaemon();
  // Joins the same topic and channel before the session exists, so that the message uses up its
  // attempts here.
  auto raw = testsupport::SubscribeRaw(d->TcpPort(), "game7", "gm", 1);
  Producer p(d->TcpAddr(), TestConfig());
  auto tired = sv("tired");
  ASSERT_FALSE(p.Publish("game7", EncodePacket(5002, tired.SerializeAsString(), 1)));
  ASSERT_TRUE(p.Flush(10s));
  // Delivered five times elsewhere: REQ four times, then the consumer goes away.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    auto f = raw->ReadSkipHeartbeat();
    ASSERT_TRUE(f && f->type == 2);
    ASSERT_EQ(f->attempts, attempt);
    // The requeue has a delay of 0, so the next attempt comes at once. The fifth delivery is left
    // unanswered, and closing the connection gives it back to the channel. The session then
    // receives it as attempt 6, one more than the limit of 5.
    if (attempt < 5) raw->Cmd("REQ " + f->id + " 0");
  }
  raw->Close();

  NsqSession s(d->TcpAddr(), {d->HttpAddr()}, TestConfig());
  Inbox in;
  in.attach(s, 5002);
  s.AddConsumer("game7", "gm");
  ASSERT_TRUE(Eventually([&] { return log.Has("attempted 6 times, giving up"); })) << log.Text();
  auto fresh = sv("fresh");
  ASSERT_FALSE(s.Send("game7", 5002, &fresh, 1));
  ASSERT_TRUE(Eventually([&] { return in.size() == 1; }));
  // Only the fresh message was handled. As it was sent after the log line about giving up, it also
  // shows that the consumer carried on.
  EXPECT_EQ(in.snapshot(), std::vector<std::string>{"fresh"});
  // Finished, not requeued: nothing waits or is in flight on the channel.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& st : d->Stats()) {
      if (st.topic == "game7" && st.channel == "gm") return st.depth == 0 && st.inFlight == 0;
    }
    // The channel is not in the statistics yet; keep polling.
    return false;
  }));
}

TEST(Bus, HeartbeatsKeepIdleConnectionsOpen) {
  LogCapture log(com::log::Level::Trace);
  auto d = StartBusDaemon();
  Config c = TestConfig();
  c.heartbeatInterval = 1000ms;  // the daemon drops a connection after two unanswered ones
  NsqSession s(d->TcpAddr(), {d->HttpAddr()}, c);
  Inbox in;
  in.attach(s, 5002);
  auto v = sv("1");
  // Published before the consumer is added, so the topic already exists when the consumer asks the
  // lookup for it.
  ASSERT_FALSE(s.Send("game7", 5002, &v, 1));
  s.AddConsumer("game7", "gm");
  ASSERT_TRUE(Eventually([&] { return in.size() == 1; }));
  // More than three heartbeat intervals, so a connection that left them unanswered would have been
  // dropped by now.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(s.ConnectedDaemons(), 1u);
  EXPECT_FALSE(log.Has("closed")) << log.Text();
  v.set_value("2");
  ASSERT_FALSE(s.Send("game7", 5002, &v, 1));
  ASSERT_TRUE(Eventually([&] { return in.size() == 2; }));
}

TEST(Bus, DaemonDownAtStartThenUp) {
  LogCapture log(com::log::Level::Trace);
  // The ports have to be known in advance, since the session gets its addresses before any daemon
  // listens on them.
  uint16_t tcp = freePort(), http = freePort();
  NsqSession s("127.0.0.1:" + std::to_string(tcp), {"127.0.0.1:" + std::to_string(http)}, TestConfig());
  Inbox in;
  in.attach(s, 5002);
  s.AddConsumer("game7", "gm");  // lookup unreachable: keeps polling
  auto v = sv("early");
  EXPECT_FALSE(s.Send("game7", 5002, &v, 1)) << "waits in the outbox";
  // Leaves time for repeated attempts, so that the counts of 1 below show repeats being kept out
  // of the log.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(log.Count("nsq consumer game7/gm: lookup"), 1u) << "the same failure is reported once\n" << log.Text();
  EXPECT_EQ(log.Count("nsq producer 127.0.0.1:" + std::to_string(tcp)), 1u) << "once per outage\n" << log.Text();

  auto d = StartBusDaemon(testsupport::BusDaemonOptions(tcp, http));
  v.set_value("kept");
  ASSERT_FALSE(s.Send("game7", 5002, &v, 1));
  ASSERT_TRUE(Eventually([&] { return in.size() == 2; }));
  // The message accepted while nothing was listening arrives, and ahead of the later one.
  EXPECT_EQ(in.snapshot(), (std::vector<std::string>{"early", "kept"}));
}

TEST(Bus, ConsumersOfAChannelAreFoundThroughLookupAndStats) {
  auto d = StartBusDaemon();
  const std::vector<std::string> lookups{d->HttpAddr()};
  auto ask = [&](const char* channel) { return FindConsumers(lookups, "game7", channel, 1000ms, 2000ms); };
  auto none = ask("gm");
  EXPECT_TRUE(none.complete) << "an unknown topic has no consumer";
  EXPECT_TRUE(none.clients.empty());

  Config c = TestConfig();
  // Sent to the daemon in IDENTIFY and read back below from its client statistics.
  c.hostname = "server-seven";
  // Held by pointer so that the test can destroy the session midway and watch its consumer
  // disappear.
  auto s = std::make_unique<NsqSession>(d->TcpAddr(), lookups, c);
  Inbox in;
  in.attach(*s, 5002);
  auto v = sv("makes the topic");
  ASSERT_FALSE(s->Send("game7", 5002, &v, 1));
  s->AddConsumer("game7", "gm");
  ASSERT_TRUE(Eventually([&] { return s->ConnectedDaemons() == 1; }));
  auto found = ask("gm");
  EXPECT_TRUE(found.complete);
  ASSERT_EQ(found.clients.size(), 1u);
  EXPECT_EQ(found.clients[0].hostname, "server-seven");
  // rfind with position 0 matches only at the start, so this is a prefix test. The client's port
  // is picked by the system and can't be predicted.
  EXPECT_EQ(found.clients[0].remoteAddress.rfind("127.0.0.1:", 0), 0u) << found.clients[0].remoteAddress;
  EXPECT_EQ(found.clients[0].daemon, d->HttpAddr());
  EXPECT_TRUE(ask("gm7").clients.empty()) << "another channel of the topic";

  // Gone with its connection: a crashed consumer does not linger.
  s.reset();
  EXPECT_TRUE(Eventually([&] { return ask("gm").clients.empty(); }));

  const uint16_t closed = freePort();
  auto unreachable = FindConsumers({"127.0.0.1:" + std::to_string(closed)}, "game7", "gm", 1000ms, 2000ms);
  // An empty client list by itself is ambiguous. The complete flag tells "nobody is subscribed"
  // from "could not ask", and errs says why.
  EXPECT_FALSE(unreachable.complete);
  ASSERT_EQ(unreachable.errs.size(), 1u);
  EXPECT_NE(unreachable.errs[0].find("Connection refused"), std::string::npos) << unreachable.errs[0];
}

// The log shows why a lookup failed, not only that it did.
TEST(Lookup, FailuresAreReportedWhole) {
  httplib::Server srv;
  srv.Get("/lookup", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("{\"message\":\"INTERNAL_ERROR\"}\n", "application/json");
  });
  srv.Get("/garbled", [](const httplib::Request&, httplib::Response& res) { res.set_content("<html>", "text/html"); });
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  // The server runs on its own thread; a query sent before it is up would fail for the wrong
  // reason.
  EXPECT_TRUE(Eventually([&] { return srv.is_running(); }));
  const uint16_t closed = freePort();
  struct Case {
    std::string addr;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(closed), "lookup 127.0.0.1:" + std::to_string(closed) +
                                                  ": cannot connect: dial tcp 127.0.0.1:" + std::to_string(closed) +
                                                  ": Connection refused"},
      {"127.0.0.1:" + std::to_string(port),
       "lookup 127.0.0.1:" + std::to_string(port) + R"( answered status 500: {"message":"INTERNAL_ERROR"})"},
      {"http://127.0.0.1:" + std::to_string(port) + "/garbled",
       "lookup 127.0.0.1:" + std::to_string(port) + ": lookup answer is not a JSON object"},
  };
  for (const auto& c : cases) {
    // A bare host and port is queried at /lookup, while a full URL keeps its own path, which is
    // how the last case reaches /garbled. The expected text for status 500 has no trailing
    // newline, although the body sent ends in one.
    auto addr = ParseLookupAddr(c.addr);
    ASSERT_TRUE(addr) << c.addr;
    auto r = QueryLookup(*addr, "game7", 1000ms, 2000ms);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, c.want);
  }
  // Ends the listening loop; without it the join would wait forever.
  srv.stop();
  t.join();
}

TEST(Bus, DaemonRestartMidRunLosesNothingSentAfterIt) {
  LogCapture log(com::log::Level::Trace);
  auto d = StartBusDaemon();
  // Saved now because the daemon object is destroyed below and its successor has to come up on the
  // same ports.
  uint16_t tcp = d->TcpPort(), http = d->HttpPort();
  NsqSession s(d->TcpAddr(), {d->HttpAddr()}, TestConfig());
  Inbox in;
  in.attach(s, 5002);
  s.AddConsumer("game7", "gm");
  auto v = sv("before");
  ASSERT_FALSE(s.Send("game7", 5002, &v, 1));
  ASSERT_TRUE(Eventually([&] { return in.size() == 1; }));

  d->Stop();
  d.reset();
  v.set_value("while-down");
  EXPECT_FALSE(s.Send("game7", 5002, &v, 1));
  // Makes sure that the session has noticed the loss before the new daemon starts, so that a real
  // reconnect is tested.
  ASSERT_TRUE(Eventually([&] { return s.ConnectedDaemons() == 0; }));

  // The subscription finds the daemon again through the lookup, and the outbox is written to it.
  d = StartBusDaemon(testsupport::BusDaemonOptions(tcp, http));
  constexpr int kAfter = 20;
  for (int i = 0; i < kAfter; ++i) {
    v.set_value("after-" + std::to_string(i));
    ASSERT_FALSE(s.Send("game7", 5002, &v, 1)) << i;
  }
  // 22 in all: "before", "while-down" and the twenty sent after the restart. The index 2 + i below
  // skips the first two.
  ASSERT_TRUE(Eventually([&] { return in.size() == 2 + kAfter; }, 15s)) << in.size();
  auto got = in.snapshot();
  EXPECT_EQ(got[1], "while-down");
  for (int i = 0; i < kAfter; ++i) EXPECT_EQ(got[2 + i], "after-" + std::to_string(i));
}

TEST(Bus, LookupGarbageIsSurvivedAndTheOlderAnswerShapeAccepted) {
  LogCapture log(com::log::Level::Trace);
  auto d = StartBusDaemon();
  // Guards body and status, which the server's thread reads while the test replaces them.
  std::mutex mu;
  std::string body = "<html>not json</html>";
  int status = 200;
  httplib::Server fake;
  fake.Get("/lookup", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(mu);
    res.status = status;
    res.set_content(body, "application/json");
  });
  int port = fake.bind_to_any_port("127.0.0.1");
  std::thread ft([&] { fake.listen_after_bind(); });

  // The producer gets the real daemon's address; only the consumer's lookup goes to the fake
  // server.
  NsqSession s(d->TcpAddr(), {"127.0.0.1:" + std::to_string(port)}, TestConfig());
  Inbox in;
  in.attach(s, 5002);
  s.AddConsumer("game7", "gm");
  ASSERT_TRUE(Eventually([&] { return log.Has("lookup answer is not a JSON object"); })) << log.Text();
  for (auto [st, b] : std::vector<std::pair<int, std::string>>{
           {500, "boom"}, {200, R"({"producers":"x"})"}, {200, R"({"producers":[{"tcp_port":-1}]})"}}) {
    {
      std::lock_guard lk(mu);
      status = st;
      body = b;
    }
    // Keeps each bad answer in place for a while so that a poll can meet it: an error status, a
    // producers field of the wrong type, and a negative port.
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_EQ(s.ConnectedDaemons(), 0u);
  {
    std::lock_guard lk(mu);
    status = 200;
    // The older shape wraps the answer in "data" beside a status code. The producer it lists is
    // the real daemon, so accepting it leads to a working connection.
    body =
        R"({"status_code":200,"status_txt":"OK","data":{"channels":[],"producers":[{"broadcast_address":"127.0.0.1","tcp_port":)" +
        std::to_string(d->TcpPort()) + "}]}}";
  }
  ASSERT_TRUE(Eventually([&] { return s.ConnectedDaemons() == 1; }));
  auto v = sv("via-old-shape");
  ASSERT_FALSE(s.Send("game7", 5002, &v, 1));
  ASSERT_TRUE(Eventually([&] { return in.size() == 1; }));
  fake.stop();
  ft.join();
}

}  // namespace
}  // namespace com::mq
