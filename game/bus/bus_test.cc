/*
 * Runs the bus functions against a local NSQ daemon, or a scripted fake where a connection must
 * break at a chosen moment. A test picks its server ID and addresses through init(), which makes
 * the session; handlers are registered next and Subscribe comes last. Results are read from three
 * sides: raw frames on a topic, values collected by a handler, and captured log lines. Because
 * sending and delivery run on other tasks, the tests poll with Eventually or call FlushSends
 * before they check.
 */
#include "game/bus/bus.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <mutex>

#include "com/metrics/testing.h"
#include "game/setup/setup.h"
#include "testsupport/bus_daemon.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_nsqd.h"
#include "testsupport/log_capture.h"
#include "testsupport/process.h"
#include "tools/nsqd/daemon.h"
#include "tools/nsqd/raw_client.h"

namespace game::bus {
namespace {

using namespace std::chrono_literals;
using google::protobuf::StringValue;
using testsupport::Eventually;
using testsupport::LogCapture;
using testsupport::StartBusDaemon;
using tools::nsqd::Daemon;
using tools::nsqd::RawClient;

// Each send with its destination's default policy.
using Sender = void (*)(uint32_t, const google::protobuf::Message*);
// Default arguments are not part of a function pointer's type, so these wrappers are what lets a
// table of Sender entries use each destination's own default policy.
void toCenter(uint32_t id, const google::protobuf::Message* m) { SendToCenter(id, m); }
void toAccount(uint32_t id, const google::protobuf::Message* m) { SendToAccount(id, m); }
void toFightCenter(uint32_t id, const google::protobuf::Message* m) { SendToFightCenter(id, m); }
void broadcast(uint32_t id, const google::protobuf::Message* m) { Broadcast(id, m); }
void toManage(uint32_t id, const google::protobuf::Message* m) { SendToManage(id, m); }

// Setup pointing at a daemon; session made fresh and removed after each test.
class BusTest : public ::testing::Test {
 protected:
  // Setup must be filled before MakeSession, which reads the addresses at once; the ID is read
  // again at each send and by Subscribe.
  void init(uint32_t id, const std::string& nsq, const std::string& lookup) {
    setup::Setup.ID = id;
    setup::Setup.NSQ = nsq;
    setup::Setup.NSQLookup = {lookup};
    MakeSession();
  }
  // Runs before the fixture's members are destroyed, so the session goes while the daemon and the
  // log capture still exist. Clearing the pointer makes a later send return an error instead of
  // using a deleted session.
  void TearDown() override {
    delete session;
    session = nullptr;
  }
  std::unique_ptr<RawClient> rawSub(const std::string& topic) {
    return testsupport::SubscribeRaw(d->TcpPort(), topic, "test", 10);
  }
  LogCapture log{com::log::Level::Trace};
  std::unique_ptr<Daemon> d;
};

TEST(Subscriptions, NamesFollowTheServerId) {
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Subscriptions(7), (P{{"game7", "gm"}, {"broadcast", "gm7"}, {"gameAll", "gm7"}}));
  EXPECT_EQ(Subscriptions(0), (P{{"game0", "gm"}, {"broadcast", "gm0"}, {"gameAll", "gm0"}}));
  // An ID above 65535 is written in full in the names, although the packet's sender field has only
  // 16 bits.
  EXPECT_EQ(Subscriptions(70000), (P{{"game70000", "gm"}, {"broadcast", "gm70000"}, {"gameAll", "gm70000"}}));
}

TEST_F(BusTest, EachSendReachesItsTopicWithThisServersId) {
  d = StartBusDaemon();
  init(70000, d->TcpAddr(), d->HttpAddr());
  StringValue v;
  v.set_value("x");
  struct Case {
    Sender send;
    const char* topic;
    uint32_t id;
    bool body;
  };
  std::vector<Case> cases = {
      {toCenter, "center", 2500, true},  {toAccount, "account", 1500, true}, {toFightCenter, "fcenter", 3502, true},
      {broadcast, "broadcast", 1, true}, {toManage, "manage", 6500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    // Each topic gets its subscriber before the send, and the one packet sent there is then read
    // back.
    auto raw = rawSub(c.topic);
    c.send(c.id, c.body ? &v : nullptr);
    auto f = raw->ReadSkipHeartbeat();
    // Frame type 2 is a message in the NSQ protocol; 0 is a response and 1 an error.
    ASSERT_TRUE(f && f->type == 2);
    // The header is two big-endian 16-bit numbers, message identifier then sender. Identifier 2500
    // gives 09 C4; sender 70000 - 65536 = 4464 gives 11 70.
    std::string want{char(c.id >> 8), char(c.id & 0xff), char(0x11), char(0x70)};  // 70000 travels as 4464
    if (c.body) want += v.SerializeAsString();
    EXPECT_EQ(f->body, want);
  }
  EXPECT_FALSE(log.Has("err:")) << log.Text();
}

TEST_F(BusTest, SendsToAnUnreachableDaemonReturnAndArriveOnceItIsUp) {
  // The ports are picked before any daemon exists, so that one can be started later at the address
  // the session is already trying.
  const int tcp = testsupport::FreePort(), http = testsupport::FreePort();
  init(7, "127.0.0.1:" + std::to_string(tcp), "127.0.0.1:" + std::to_string(http));
  struct Case {
    Sender send;
    const char* topic;
    uint32_t id;
  };
  std::vector<Case> cases = {
      {toCenter, "center", 2500},  {toAccount, "account", 1500}, {toFightCenter, "fcenter", 3502},
      {broadcast, "broadcast", 1}, {toManage, "manage", 6500},
  };
  for (const auto& c : cases) c.send(c.id, nullptr);
  EXPECT_FALSE(log.Has("err:")) << "nothing failed: every packet waits in the outbox\n" << log.Text();
  // Five waiting packets share one connection, so one reconnect line is expected, not five.
  EXPECT_TRUE(Eventually([&] { return log.Count("reconnecting") == 1; })) << log.Text();

  d = StartBusDaemon(testsupport::BusDaemonOptions(uint16_t(tcp), uint16_t(http)));
  EXPECT_TRUE(FlushSends(10s));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    // Subscribing after the flush still works: an NSQ topic keeps its messages until its first
    // channel is created.
    auto raw = rawSub(c.topic);
    auto f = raw->ReadSkipHeartbeat();
    ASSERT_TRUE(f && f->type == 2);
    // With no body the packet is the header alone: 2500 from server 7 is 09 C4 00 07.
    EXPECT_EQ(f->body, (std::string{char(c.id >> 8), char(c.id & 0xff), 0, 7}));
  }
}

TEST_F(BusTest, ABattleCreationWrittenButUnconfirmedIsDroppedWhileNoticesAreSentAgain) {
  testsupport::FakeNsqd fake;
  init(7, fake.Addr(), "127.0.0.1:1");
  const auto unconfirmed = [] {
    return com::metrics::testing::DefaultSample("mq_outbox_dropped_total{cause=\"unconfirmed\"}");
  };
  // The counter belongs to the whole process and may already be above zero, so the test compares
  // the difference.
  const double unconfirmed0 = unconfirmed();
  fake.Hold(true);
  StringValue v;
  v.set_value("x");
  SendToCenter(2500, v);       // login notice
  SendToFightCenter(3502, v);  // battle creation
  SendToCenter(2501, v);       // offline notice
  // The policies differ only for packets already written, so all three must reach the fake before
  // the connection is cut.
  ASSERT_TRUE(Eventually([&] { return fake.Bodies().size() == 3; }));
  // Released before the cut, so that the packets sent again on the new connection can be
  // confirmed.
  fake.Hold(false);
  fake.DropConnection();
  // False although the flush finishes: the dropped battle creation was never confirmed.
  EXPECT_FALSE(FlushSends(10s));
  std::vector<uint16_t> ids;
  for (const auto& b : fake.Bodies()) ids.push_back(com::mq::ParsePacket(b).msgId);
  // The first three are the original writes; the last two are the notices repeated in their old
  // order, without 3502.
  EXPECT_EQ(ids, (std::vector<uint16_t>{2500, 3502, 2501, 2500, 2501}));
  EXPECT_EQ(unconfirmed() - unconfirmed0, 1);
  EXPECT_EQ(log.Count("send msg 3502 to fcenter dropped (unconfirmed)"), 1u) << log.Text();
}

TEST_F(BusTest, ThreeSubscriptionsFeedOneTableAndOwnBroadcastComesBack) {
  d = StartBusDaemon();
  init(7, d->TcpAddr(), d->HttpAddr());
  std::mutex mu;
  std::vector<std::string> got;
  // The handler runs on a consumer's task while the test polls, hence the mutex around `got` here
  // and in count().
  RegisterHandler<StringValue>(5002, [&](std::shared_ptr<StringValue> m, uint16_t ser) {
    std::lock_guard lk(mu);
    got.push_back(m->value() + "@" + std::to_string(ser));
  });
  Subscribe();
  EXPECT_EQ(session->Subscriptions(), Subscriptions(7));
  EXPECT_TRUE(log.Has("add consumer t:game7, c:gm"));
  EXPECT_TRUE(log.Has("add consumer t:broadcast, c:gm7"));
  EXPECT_TRUE(log.Has("add consumer t:gameAll, c:gm7"));

  RawClient pub;
  ASSERT_TRUE(pub.Connect(d->TcpPort()));
  StringValue v;
  for (const char* topic : {"game7", "gameAll"}) {
    v.set_value(topic);
    // Sender 3 is written into the packet by hand, so these two arrive as "@3", while the
    // Broadcast below carries Setup.ID and arrives as "@7".
    pub.Send(RawClient::Pub(topic, com::mq::EncodePacket(5002, v.SerializeAsString(), 3)));
    ASSERT_EQ(pub.ReadSkipHeartbeat()->data, "OK");
  }
  v.set_value("broadcast");
  Broadcast(5002, v);  // comes back through this server's own broadcast channel
  Broadcast(1, v);     // the heartbeat identifier has no handler here: dropped without a line
  auto count = [&] {
    std::lock_guard lk(mu);
    return got.size();
  };
  ASSERT_TRUE(Eventually([&] { return count() == 3; })) << log.Text();
  // The three subscriptions deliver independently, so arrival order is not fixed.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"broadcast@7", "game7@3", "gameAll@3"}));
  // Absence cannot be polled for; the pause gives the heartbeat time to arrive and leave a line if
  // it were going to.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(log.Has("handle msg 1 ")) << log.Text();
  EXPECT_FALSE(log.Has("handle [1]")) << log.Text();
}

TEST_F(BusTest, DaemonRestartLosesNothingSentDuringOrAfterIt) {
  d = StartBusDaemon();
  // Saved before the daemon is destroyed, so its successor can listen on the same ports and the
  // session finds it again.
  uint16_t tcp = d->TcpPort(), http = d->HttpPort();
  init(7, d->TcpAddr(), d->HttpAddr());
  std::mutex mu;
  std::vector<std::string> got;
  RegisterHandler<StringValue>(5002, [&](std::shared_ptr<StringValue> m, uint16_t) {
    std::lock_guard lk(mu);
    got.push_back(m->value());
  });
  Subscribe();
  auto count = [&] {
    std::lock_guard lk(mu);
    return got.size();
  };
  StringValue v;
  v.set_value("before");
  SendToCenter(2500, v);
  Broadcast(5002, v);
  // "before" must arrive before the daemon stops, since it would be lost with the daemon's memory;
  // it also fixes got[0].
  ASSERT_TRUE(Eventually([&] { return count() == 1; }, 15s));

  d.reset();  // stops the daemon; everything in memory is gone
  log.Clear();
  v.set_value("gap");
  Broadcast(5002, v);

  d = StartBusDaemon(testsupport::BusDaemonOptions(tcp, http));
  for (int i = 0; i < 10; ++i) {
    v.set_value("after-" + std::to_string(i));
    Broadcast(5002, v);
  }
  // 1 "before" + 1 "gap" + 10 "after" = 12.
  ASSERT_TRUE(Eventually([&] { return count() == 12; }, 20s)) << count() << "\n" << log.Text();
  // The packet queued while the daemon was down goes out ahead of those sent after the restart.
  EXPECT_EQ(got[1], "gap");
  EXPECT_FALSE(log.Has("err:")) << log.Text();
  EXPECT_FALSE(log.Has("dropped")) << log.Text();
}

}  // namespace
}  // namespace game::bus
