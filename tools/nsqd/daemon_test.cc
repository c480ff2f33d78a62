/*
 * Runs a real daemon inside the test process and checks it from outside, over TCP sockets and
 * HTTP. gtest builds a new fixture for each test, so topics, channels and attempt counts start
 * from nothing. The usual path is that subscriber() opens a channel and grants a ready count, a
 * publish over TCP or HTTP puts a message in, and the test reads frames from the subscriber's
 * socket.
 */
#include "tools/nsqd/daemon.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "tools/nsqd/raw_client.h"

namespace tools::nsqd {
namespace {

using namespace std::chrono_literals;

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    // Port 0 lets runs share a machine without clashing; the real ports are known only after
    // Start, through TcpPort() and HttpPort().
    o.tcpAddress = "127.0.0.1:0";
    o.httpAddress = "127.0.0.1:0";
    d = std::make_unique<Daemon>(o);
    d->Start();
  }

  // A connected, subscribed client with the given ready count.
  std::unique_ptr<RawClient> subscriber(const std::string& topic, const std::string& ch, int rdy = 1,
                                        const std::string& identify = "") {
    auto c = std::make_unique<RawClient>();
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_TRUE(c->Connect(d->TcpPort()));
    if (!identify.empty()) {
      c->CmdBody("IDENTIFY", identify);
      auto f = c->ReadSkipHeartbeat();
      EXPECT_TRUE(f && f->type == 0) << (f ? f->data : "no answer");
    }
    c->Cmd("SUB " + topic + " " + ch);
    // Reading the OK before returning means the subscription is in place before the test
    // publishes. RDY has no reply to wait for.
    auto ok = c->ReadSkipHeartbeat();
    EXPECT_TRUE(ok && ok->data == "OK");
    c->Cmd("RDY " + std::to_string(rdy));
    return c;
  }

  void pub(const std::string& topic, const std::string& body) {
    RawClient p;
    // A fatal failure here leaves only pub(), not the test that called it.
    ASSERT_TRUE(p.Connect(d->TcpPort()));
    p.Send(RawClient::Pub(topic, body));
    auto f = p.ReadSkipHeartbeat();
    ASSERT_TRUE(f && f->type == 0 && f->data == "OK") << (f ? f->data : "no answer");
  }

  httplib::Client http() { return httplib::Client("127.0.0.1", d->HttpPort()); }

  std::unique_ptr<Daemon> d;
};

TEST_F(DaemonTest, EveryChannelGetsACopyAndConsumersOfAChannelShare) {
  auto a1 = subscriber("t", "a");
  auto a2 = subscriber("t", "a");
  auto b = subscriber("t", "b");
  pub("t", "m1");
  pub("t", "m2");
  // With a ready count of 1 and no FIN sent yet, neither client on "a" can hold both messages, so
  // each gets one. Which one is not fixed, hence a multiset.
  std::multiset<std::string> gotA;
  for (auto* c : {a1.get(), a2.get()}) {
    auto f = c->ReadSkipHeartbeat(2s);
    ASSERT_TRUE(f && f->type == 2);
    gotA.insert(f->body);
    c->Cmd("FIN " + f->id);
  }
  EXPECT_EQ(gotA, (std::multiset<std::string>{"m1", "m2"}));
  for (const char* want : {"m1", "m2"}) {
    auto f = b->ReadSkipHeartbeat(2s);
    ASSERT_TRUE(f && f->type == 2);
    EXPECT_EQ(f->body, want);
    EXPECT_EQ(f->attempts, 1);
    b->Cmd("FIN " + f->id);
  }
}

TEST_F(DaemonTest, TopicKeepsMessagesUntilItsFirstChannelExists) {
  pub("early", "kept-1");
  pub("early", "kept-2");
  // Ready count 10 lets both messages arrive although the loop never sends FIN.
  auto c = subscriber("early", "late", 10);
  for (const char* want : {"kept-1", "kept-2"}) {
    auto f = c->ReadSkipHeartbeat(2s);
    ASSERT_TRUE(f && f->type == 2);
    EXPECT_EQ(f->body, want);
  }
}

TEST_F(DaemonTest, InFlightTimeoutRequeueAndDisconnectCountAttempts) {
  // The 1000 ms timeout replaces the 60 s default, so the redelivery falls well inside the 5 s
  // read below.
  auto c = subscriber("t", "c", 1, R"({"msg_timeout":1000})");
  pub("t", "x");
  auto f1 = c->ReadSkipHeartbeat(2s);
  ASSERT_TRUE(f1 && f1->type == 2);
  EXPECT_EQ(f1->attempts, 1);
  // Not finished: after the timeout it comes again, one more attempt counted.
  auto f2 = c->ReadSkipHeartbeat(5s);
  ASSERT_TRUE(f2 && f2->type == 2);
  EXPECT_EQ(f2->id, f1->id);
  EXPECT_EQ(f2->attempts, 2);
  // REQ puts it back at once.
  c->Cmd("REQ " + f2->id + " 0");
  auto f3 = c->ReadSkipHeartbeat(2s);
  ASSERT_TRUE(f3 && f3->type == 2);
  EXPECT_EQ(f3->attempts, 3);
  // A consumer that goes away gives its message back to the channel.
  c->Close();
  auto c2 = subscriber("t", "c");
  auto f4 = c2->ReadSkipHeartbeat(2s);
  ASSERT_TRUE(f4 && f4->type == 2);
  EXPECT_EQ(f4->attempts, 4);
  c2->Cmd("FIN " + f4->id);
  c2->Cmd("FIN " + f4->id);  // twice: not in flight any more, not fatal
  auto e = c2->ReadSkipHeartbeat(2s);
  ASSERT_TRUE(e && e->type == 1);
  // rfind with position 0 matches only at the start, so text after the error code is allowed.
  EXPECT_EQ(e->data.rfind("E_FIN_FAILED", 0), 0u) << e->data;
  // Publishing on the same connection shows that it survived the error. The topic differs from the
  // subscribed one, so the next frame is the OK and not the message itself.
  c2->Send(RawClient::Pub("other", "still-open"));
  auto ok = c2->ReadSkipHeartbeat(2s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->data, "OK");
}

TEST_F(DaemonTest, BadInputGetsAnErrorFrameAndClosesTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;  // after the magic (unless magic is false)
    bool magic;
    const char* code;
  };
  // The body is 1048577 bytes, one over the default maxMsgSize. The case sends just the first 64
  // bytes: 6 of command line, 4 of size and 54 of body. The error must therefore come from the
  // declared size, without waiting for the rest.
  std::string big = RawClient::Pub("t", std::string((1 << 20) + 1, 'x'));
  std::string emptyPub = "PUB t\n";
  emptyPub.append(4, '\0');
  // Bodies holding NUL bytes are built with explicit lengths, since a plain literal would end at
  // the first NUL. The size prefixes are counted by hand: 0x03 covers "{{{", and 0x1c is the 28
  // characters of the heartbeat JSON including its two spaces, so changing that text means
  // changing the prefix.
  std::vector<Case> cases = {
      {"bad magic", "  V1", false, "E_BAD_PROTOCOL"},
      {"unknown command", "HELLO\n", true, "E_INVALID"},
      {"empty message", emptyPub, true, "E_BAD_MESSAGE"},
      {"message too big", big.substr(0, 64), true, "E_BAD_MESSAGE"},
      {"bad topic", RawClient::Pub("bad!", "x"), true, "E_BAD_TOPIC"},
      {"RDY before SUB", "RDY 1\n", true, "E_INVALID"},
      {"FIN before SUB", "FIN 0123456789abcdef\n", true, "E_INVALID"},
      {"SUB without channel", "SUB t\n", true, "E_INVALID"},
      {"bad channel", "SUB t bad/channel\n", true, "E_BAD_CHANNEL"},
      {"IDENTIFY not JSON", std::string("IDENTIFY\n") + std::string("\0\0\0\x03{{{", 7), true, "E_BAD_BODY"},
      {"IDENTIFY bad heartbeat",
       std::string("IDENTIFY\n") + std::string("\0\0\0\x1c", 4) + R"({"heartbeat_interval":  999})", true,
       "E_BAD_BODY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, because the previous one ends closed.
    RawClient r;
    ASSERT_TRUE(r.Connect(d->TcpPort(), c.magic));
    r.Send(c.bytes);
    auto f = r.Read(2s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, 1);
    EXPECT_EQ(f->data.rfind(c.code, 0), 0u) << f->data;
    EXPECT_TRUE(r.WaitClosed(2s));
  }
  // The daemon is still fine for everyone else.
  pub("t", "after");
}

TEST_F(DaemonTest, HeartbeatsAreSentAndASilentClientIsDropped) {
  RawClient c;
  ASSERT_TRUE(c.Connect(d->TcpPort()));
  // feature_negotiation asks for the settings as JSON instead of a plain OK.
  c.CmdBody("IDENTIFY", R"({"heartbeat_interval":1000,"feature_negotiation":true})");
  auto id = c.Read(2s);
  ASSERT_TRUE(id && id->type == 0);
  auto j = nlohmann::json::parse(id->data);
  EXPECT_EQ(j["max_rdy_count"], 2500);
  EXPECT_FALSE(j["tls_v1"].get<bool>());
  // Plain Read, because ReadSkipHeartbeat would answer with NOP and keep the connection alive.
  auto hb = c.Read(3s);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->data, "_heartbeat_");
  // Never answering: closed after two missed heartbeats.
  EXPECT_TRUE(c.WaitClosed(6s));
}

TEST_F(DaemonTest, LookupAndHttpPublish) {
  auto h = http();
  auto ping = h.Get("/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, "OK");
  auto missing = h.Get("/lookup?topic=nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(h.Get("/lookup")->status, 400);

  // Subscribing creates the topic and channel that the lookup below must report.
  auto c = subscriber("web", "ch");
  auto p = h.Post("/pub?topic=web", "over-http", "application/octet-stream");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 200);
  auto f = c->ReadSkipHeartbeat(2s);
  ASSERT_TRUE(f && f->type == 2);
  EXPECT_EQ(f->body, "over-http");

  auto look = h.Get("/lookup?topic=web");
  ASSERT_TRUE(look);
  ASSERT_EQ(look->status, 200);
  auto j = nlohmann::json::parse(look->body);
  EXPECT_EQ(j["channels"], nlohmann::json::array({"ch"}));
  ASSERT_EQ(j["producers"].size(), 1u);
  EXPECT_EQ(j["producers"][0]["tcp_port"], d->TcpPort());
  EXPECT_EQ(j["producers"][0]["broadcast_address"], "127.0.0.1");
  auto topics = nlohmann::json::parse(h.Get("/topics")->body);
  // An exact match, so it also shows that the failed lookup of "nothing" did not create a topic.
  EXPECT_EQ(topics["topics"], nlohmann::json::array({"web"}));

  EXPECT_EQ(h.Post("/pub?topic=bad!", "x", "text/plain")->status, 400);
  EXPECT_EQ(h.Post("/pub?topic=web", "", "text/plain")->status, 400);
  EXPECT_EQ(h.Post("/pub", "x", "text/plain")->status, 400);
}

TEST_F(DaemonTest, MpubAndDeferredPublish) {
  auto c = subscriber("m", "ch", 10);
  RawClient p;
  ASSERT_TRUE(p.Connect(d->TcpPort()));
  // Message count 2, then size 1 and "a", size 1 and "b": 4+4+1+4+1 = 14 bytes. The literal is
  // split because "\x01a" would be read as a single hex escape.
  std::string body(
      "\0\0\0\x02\0\0\0\x01"
      "a"
      "\0\0\0\x01"
      "b",
      14);
  p.CmdBody("MPUB m", body);
  EXPECT_EQ(p.ReadSkipHeartbeat()->data, "OK");
  p.CmdBody("DPUB m 300", "late");
  EXPECT_EQ(p.ReadSkipHeartbeat()->data, "OK");
  // The message deferred by 300 ms comes last; no FIN is needed between reads, as the ready count
  // is 10.
  for (const char* want : {"a", "b", "late"}) {
    auto f = c->ReadSkipHeartbeat(3s);
    ASSERT_TRUE(f && f->type == 2);
    EXPECT_EQ(f->body, want);
  }
}

}  // namespace
}  // namespace tools::nsqd
