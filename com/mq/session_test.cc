/*
 * Checks how a session routes delivered messages and how it treats sends without a daemon. The
 * Routing fixture feeds hand-made packets straight into HandleMessage, and its recording handler
 * keeps each value and sender, so no daemon or consumer is needed. The captured log and the
 * received-message counters show what happened to packets that reached no handler. The Session
 * tests cover bad addresses and names, and sends that are refused, queued or dropped at stop.
 */
#include "com/mq/session.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "com/metrics/testing.h"
#include "testsupport/log_capture.h"

namespace com::mq {
namespace {

using google::protobuf::StringValue;
using testsupport::LogCapture;

// Serializes the value and puts the packet header for identifier `id` and sender `ser` in front of
// it.
std::string pkt(uint16_t id, uint16_t ser, const std::string& value) {
  StringValue v;
  v.set_value(value);
  return EncodePacket(id, v.SerializeAsString(), ser);
}

// Stands in for what a consumer hands over; the ID and the attempt count are fixed because these
// tests look at the body.
Message delivered(std::string body) {
  Message m;
  m.id = "0000000000000001";
  m.attempts = 1;
  m.body = std::move(body);
  return m;
}

// A session whose producer is never used: routing only.
class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The producer connects on its first send, and these tests make none, so nothing needs to
    // listen at this address.
    ses = std::make_unique<NsqSession>("127.0.0.1:1", std::vector<std::string>{"127.0.0.1:1"}, SessionConfig());
    auto rec = [this](std::shared_ptr<google::protobuf::Message> m, uint16_t ser) {
      // The cast relies on the factories below, which make a StringValue or nothing.
      got.push_back(m ? static_cast<StringValue&>(*m).value() : "<none>");
      from.push_back(ser);
      // The value is recorded before the throw, so a test can tell that the handler was reached.
      if (got.back() == "throw") throw std::runtime_error("handler blew up");
    };
    auto mk = [] { return std::make_shared<StringValue>(); };
    // One identifier above the trace limit of 100, one below it, and the last index of the table.
    for (uint32_t id : {5002u, 98u, 65534u}) ses->RegisterHandler(id, mk, rec);
    // The factory exists but returns null: the entry counts as registered, and the handler is
    // called without a message.
    ses->RegisterHandler(
        6750, [] { return std::shared_ptr<google::protobuf::Message>(); }, rec);
    // Removes the "add producer" line, so that each test can compare the complete log.
    log.Clear();
  }
  LogCapture log{com::log::Level::Trace};
  std::unique_ptr<NsqSession> ses;
  std::vector<std::string> got;
  std::vector<uint16_t> from;
};

TEST_F(Routing, RegisteredIdentifierIsDecodedHandledAndTraced) {
  ses->HandleMessage(delivered(pkt(5002, 9, "hi")));
  ASSERT_EQ(got, std::vector<std::string>{"hi"});
  EXPECT_EQ(from[0], 9);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  // Just the start of the line is compared, since the cost that follows differs from run to run.
  EXPECT_EQ(lines[0].rfind("handle [5002]Fc2GmBattleCreateAck cost:", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" from:9 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("hi"), std::string::npos) << lines[0];
}

// Zero bytes are a valid protobuf encoding with all fields at their defaults, so the first packet
// gives an empty value and not a parse error.
TEST_F(Routing, HeaderOnlyPacketGivesMessageAtDefaults) {
  ses->HandleMessage(delivered(EncodePacket(5002, "", 3)));
  ses->HandleMessage(delivered(EncodePacket(6750, "", 4)));  // no body type at all
  EXPECT_EQ(got, (std::vector<std::string>{"", "<none>"}));
}

// The same failures are sent on both sides of identifier 100: up to 100 they leave no line, from
// 101 on they give one warning.
TEST_F(Routing, ErrorsAreLoggedOnlyAboveTheTraceBand) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> wantLines;  // exact messages, in order
    bool handled;
  };
  // Identifier 65535 is refused as unregistered because the table ends at 65534. The undecodable
  // body is tried at 5002 and at 98, and just the first is logged. The last case succeeds, which
  // shows that a handled message at 98 leaves no trace line either.
  std::vector<Case> cases = {
      {"unregistered 100", EncodePacket(100, "", 1), {}, false},
      {"unregistered 1", EncodePacket(1, "", 1), {}, false},
      {"unregistered 101", EncodePacket(101, "", 1), {"handle msg 101 err:api not register"}, false},
      {"identifier 65535", EncodePacket(65535, "", 1), {"handle msg 65535 err:api not register"}, false},
      {"undecodable",
       EncodePacket(5002,
                    std::string("\x0a\x05"
                                "ab",
                                4),
                    1),
       {"handle msg 5002 err:parser msg error"},
       false},
      {"undecodable at 98",
       EncodePacket(98,
                    std::string("\x0a\x05"
                                "ab",
                                4),
                    1),
       {},
       false},
      {"registered 98 is not traced", pkt(98, 1, "cfg"), {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    got.clear();
    // HandleMessage returns no error in any case; the log and the recorded values are what tell
    // the cases apart.
    EXPECT_FALSE(ses->HandleMessage(delivered(c.body)));
    EXPECT_EQ(log.Lines(), c.wantLines);
    EXPECT_EQ(got.size(), c.handled ? 1u : 0u);
  }
}

TEST_F(Routing, LastIndexIsRegistrableAndBeyondPanics) {
  ses->HandleMessage(delivered(pkt(65534, 2, "edge")));
  EXPECT_EQ(got, std::vector<std::string>{"edge"});
  // Registration checks the identifier before it touches the table, so 65535 panics instead of
  // writing past the end.
  EXPECT_THROW(ses->RegisterHandler(65535, [] { return std::make_shared<StringValue>(); }, {}), com::log::PanicError);
}

TEST_F(Routing, ShortBodyAndThrowingHandlerLogStackAndNextMessageIsHandled) {
  // The explicit length keeps the zero byte in the string: the body is 3 bytes long, one short of
  // a header. The other packet parses well and fails in the handler, so both ways into Deliver's
  // catch are covered.
  for (std::string bad : {std::string("\x13\x8a\x00", 3), pkt(5002, 1, "throw")}) {
    log.Clear();
    got.clear();
    EXPECT_FALSE(ses->HandleMessage(delivered(bad)));
    auto lines = log.Lines();
    // At least the error itself and one stack frame are expected.
    ASSERT_GE(lines.size(), 2u) << log.Text();
    size_t err = 0;
    while (err < lines.size() && lines[err].rfind("frame ", 0) == 0) ++err;
    bool sawError = false, sawFrame0 = false;
    // The loop looks for the two kinds of line anywhere in the log, so their order does not
    // matter.
    for (const auto& l : lines) {
      sawError |= l.find("shorter than its 4-byte header") != std::string::npos ||
                  l.find("handler blew up") != std::string::npos;
      sawFrame0 |= l.rfind("frame 0:[func:", 0) == 0;
    }
    EXPECT_TRUE(sawError) << log.Text();
    EXPECT_TRUE(sawFrame0) << log.Text();
    // The same session takes the next message, which shows that the exception stayed inside
    // Deliver.
    ses->HandleMessage(delivered(pkt(5002, 1, "next")));
    EXPECT_EQ(got.back(), "next");
  }
}

// Every delivered packet counts under its identifier, whether a handler takes it or not; a body
// too short to be a packet has no identifier and does not count.
TEST_F(Routing, DeliveredMessagesAreCountedByIdentifier) {
  using metrics::testing::DefaultSample;
  const std::string known = "mq_messages_received_total{id=\"5002\",name=\"Fc2GmBattleCreateAck\"}";
  const std::string unknown = "mq_messages_received_total{id=\"7777\",name=\"\"}";
  // Starting values are taken because the counters are shared with the other tests in the process.
  const double known0 = DefaultSample(known), unknown0 = DefaultSample(unknown);
  ses->HandleMessage(delivered(pkt(5002, 9, "a")));
  // The count goes up before the handler runs, so this packet counts although its handler throws:
  // two for 5002 in all.
  ses->HandleMessage(delivered(pkt(5002, 9, "throw")));
  // No handler and no name are known for 7777, hence the empty name label in its sample.
  ses->HandleMessage(delivered(pkt(7777, 9, "b")));
  ses->HandleMessage(delivered("\x13"));
  EXPECT_EQ(DefaultSample(known) - known0, 2);
  EXPECT_EQ(DefaultSample(unknown) - unknown0, 1);
}

TEST(Session, BadAddressesAndNamesPanic) {
  LogCapture log(com::log::Level::Trace);
  // The producer's address is checked while the session is being made, so the constructor itself
  // throws.
  EXPECT_THROW(NsqSession("no-port", {"127.0.0.1:4161"}, SessionConfig()), com::log::PanicError);
  // The lookup address is merely stored here; it is first used in AddConsumer.
  NsqSession s("127.0.0.1:1", {"not an address"}, SessionConfig());
  EXPECT_TRUE(log.Has("add producer to 127.0.0.1:1"));
  // A bad topic or channel name fails while the consumer is being made, before the lookup address
  // is looked at.
  EXPECT_THROW(s.AddConsumer("bad topic", "gm"), com::log::PanicError);
  EXPECT_THROW(s.AddConsumer("game7", "bad/channel"), com::log::PanicError);
  EXPECT_THROW(s.AddConsumer("game7", "gm"), com::log::PanicError);  // the lookup address
  // A consumer joins the list after its connect call succeeded, so none of the three failed
  // attempts is left in it.
  EXPECT_TRUE(s.Subscriptions().empty());
}

TEST(Session, SendToNoDaemonQueuesAndReturns) {
  LogCapture log(com::log::Level::Trace);
  NsqSession s("127.0.0.1:1", {"127.0.0.1:1"}, SessionConfig());
  StringValue v;
  // The returned value is an error, so false means the packet was taken.
  EXPECT_FALSE(s.Send("center", 2500, &v, 7)) << "queued: the producer keeps trying";
  EXPECT_EQ(s.producer->GetStats().depth, 1u);
  // The packet can be neither confirmed nor dropped in this time, so the wait runs out.
  EXPECT_FALSE(s.Flush(std::chrono::milliseconds(100)));
  // A bad topic name is refused at once, without a daemon, and nothing is queued.
  EXPECT_TRUE(s.Send("bad topic", 2500, nullptr, 7));
}

TEST(Session, SendsThatCannotBeQueuedOrAreDroppedCountAsFailures) {
  using metrics::testing::DefaultSample;
  LogCapture log(com::log::Level::Trace);
  NsqSession s("127.0.0.1:1", {"127.0.0.1:1"}, SessionConfig());
  const std::string failed = "mq_send_failures_total{id=\"2500\",name=\"Gm2CtLogin\"}";
  const std::string sent = "mq_messages_sent_total{id=\"2500\",name=\"Gm2CtLogin\"}";
  const double failed0 = DefaultSample(failed), sent0 = DefaultSample(sent);
  StringValue v;
  EXPECT_TRUE(s.Send("bad topic", 2500, nullptr, 7));  // refused before queueing
  // Identifiers are counted by their low 16 bits, as they travel.
  EXPECT_TRUE(s.Send("bad topic", 0x10000 + 2500, nullptr, 7));
  EXPECT_FALSE(s.Send("center", 2500, &v, 7));  // no daemon: waits in the outbox
  // The two refused sends count already; the queued one is still undecided.
  EXPECT_EQ(DefaultSample(failed) - failed0, 2);
  s.Stop();  // ... and is dropped when the producer stops
  // Stop waits for the producer's thread to end, so the drop has been counted by the time it
  // returns: 2 + 1 = 3.
  EXPECT_EQ(DefaultSample(failed) - failed0, 3);
  EXPECT_EQ(DefaultSample(sent) - sent0, 0);
  EXPECT_TRUE(log.Has("send msg 2500 to center dropped (stopped)")) << log.Text();
}

}  // namespace
}  // namespace com::mq
