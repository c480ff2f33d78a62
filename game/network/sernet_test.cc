/*
 * Runs the bus layer against an in-process NSQ daemon on loopback and checks topic names, packet
 * bytes, warnings, subscriptions and recovery after a restart. Each fixture test starts a daemon
 * if it needs one, then calls init, which points Setup at it and makes the global session. Raw
 * clients stand in for the other servers, reading what was sent or publishing to this one. The
 * captured log shows failures that the send functions do not return.
 */
#include "game/network/sernet.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <mutex>

#include "com/mq/mq_testing.h"
#include "game/setup/setup.h"
#include "tools/nsqd/daemon.h"
#include "tools/nsqd/raw_client.h"

namespace game::network {
namespace {

using namespace std::chrono_literals;
using com::mq::testing::LogCapture;
using com::mq::testing::WaitFor;
using google::protobuf::StringValue;
using tools::nsqd::Daemon;
using tools::nsqd::RawClient;

// Port 0 lets the system pick a free port, so the caller asks the daemon for the real one; the
// restart test passes fixed ports to come back at the same address.
std::unique_ptr<Daemon> startDaemon(uint16_t tcp = 0, uint16_t http = 0) {
  tools::nsqd::Options o;
  o.tcpAddress = "127.0.0.1:" + std::to_string(tcp);
  o.httpAddress = "127.0.0.1:" + std::to_string(http);
  auto d = std::make_unique<Daemon>(o);
  d->Start();
  return d;
}

// Setup pointing at a daemon; sesSer made fresh and removed after each test.
class SerNet : public ::testing::Test {
 protected:
  void init(uint32_t id, const std::string& nsq, const std::string& lookup) {
    setup::Setup.ID = id;
    setup::Setup.NSQ = nsq;
    setup::Setup.NSQLookup = {lookup};
    // Setup must be filled first, because Init reads the addresses from it.
    Init();
  }
  void TearDown() override {
    // TearDown runs before the fixture's members are destroyed, so the session goes away while a
    // running daemon is still there.
    delete sesSer;
    sesSer = nullptr;
  }
  std::unique_ptr<RawClient> rawSub(const std::string& topic) {
    auto c = std::make_unique<RawClient>();
    EXPECT_TRUE(c->Connect(d->TcpPort()));
    c->Cmd("SUB " + topic + " test");
    auto ok = c->ReadSkipHeartbeat();
    EXPECT_TRUE(ok && ok->data == "OK");
    // NSQ delivers nothing to a subscriber until it announces a ready count above zero.
    c->Cmd("RDY 10");
    return c;
  }
  // Declared before the daemon and so destroyed after it.
  LogCapture log;
  std::unique_ptr<Daemon> d;
};

TEST(SerTopics, NamesFollowTheServerId) {
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(SerTopics(7), (P{{"game7", "gm"}, {"broadcast", "gm7"}, {"gameAll", "gm7"}}));
  EXPECT_EQ(SerTopics(0), (P{{"game0", "gm"}, {"broadcast", "gm0"}, {"gameAll", "gm0"}}));
  // Names carry the whole identifier even above 65535, unlike the two-byte field in a packet.
  EXPECT_EQ(SerTopics(70000), (P{{"game70000", "gm"}, {"broadcast", "gm70000"}, {"gameAll", "gm70000"}}));
}

TEST_F(SerNet, EachSendReachesItsTopicWithThisServersId) {
  d = startDaemon();
  init(70000, d->TcpAddr(), d->HttpAddr());
  StringValue v;
  v.set_value("x");
  struct Case {
    void (*send)(uint32_t, const google::protobuf::Message*);
    const char* topic;
    uint32_t id;
    bool body;
  };
  std::vector<Case> cases = {
      {SendToCt, "center", 2500, true},   {SendToAcc, "account", 1500, true},
      {SendToFc, "fcenter", 3502, true},  {Broadcast, "broadcast", 1, true},
      {SendToManage, "manage", 6500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    auto raw = rawSub(c.topic);
    c.send(c.id, c.body ? &v : nullptr);
    auto f = raw->ReadSkipHeartbeat();
    // Frame type 2 is a message in the NSQ protocol; 0 would be a response and 1 an error.
    ASSERT_TRUE(f && f->type == 2);
    // The header is two 16-bit numbers, high byte first: message identifier, then server. 70000 -
    // 65536 = 4464, which is 0x1170, hence the bytes 0x11 and 0x70.
    std::string want{char(c.id >> 8), char(c.id & 0xff), char(0x11), char(0x70)};  // 70000 travels as 4464
    if (c.body) want += v.SerializeAsString();
    EXPECT_EQ(f->body, want);
  }
  EXPECT_FALSE(log.Has("err:")) << log.All();
}

TEST_F(SerNet, SendToAnUnreachableDaemonLogsOneWarningAndReturns) {
  init(7, "127.0.0.1:1", "127.0.0.1:1");
  struct Case {
    void (*send)(uint32_t, const google::protobuf::Message*);
    uint32_t id;
    const char* line;
  };
  std::vector<Case> cases = {
      {SendToCt, 2500, "send msg 2500 to ct err:"},     {SendToAcc, 1500, "send msg 1500 to acc err:"},
      {SendToFc, 3502, "send msg 3502 to fight err:"},  {Broadcast, 1, "send msg 1 broadcast err:"},
      {SendToManage, 6500, "send msg 6500 to manage err:"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the single line expected below belongs to this send alone.
    log.Clear();
    c.send(c.id, nullptr);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << log.All();
    // Searching from position 0 only makes this a prefix test.
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), std::string_view(c.line).size()) << "the error text follows";
  }
}

TEST_F(SerNet, ThreeSubscriptionsFeedOneTableAndOwnBroadcastComesBack) {
  d = startDaemon();
  init(7, d->TcpAddr(), d->HttpAddr());
  std::mutex mu;
  std::vector<std::string> got;
  // The mutex is needed because the handler appends to the list while the test polls its size.
  RegisterSrvHandle<StringValue>(5002, [&](std::shared_ptr<StringValue> m, uint16_t ser) {
    std::lock_guard lk(mu);
    got.push_back(m->value() + "@" + std::to_string(ser));
  });
  StartSerNet();
  EXPECT_EQ(sesSer->Subscriptions(), SerTopics(7));
  EXPECT_TRUE(log.Has("add consumer t:game7, c:gm"));
  EXPECT_TRUE(log.Has("add consumer t:broadcast, c:gm7"));
  EXPECT_TRUE(log.Has("add consumer t:gameAll, c:gm7"));

  RawClient pub;
  ASSERT_TRUE(pub.Connect(d->TcpPort()));
  StringValue v;
  for (const char* topic : {"game7", "gameAll"}) {
    v.set_value(topic);
    // Server 3 is written as the sender, so these two arrive as @3 and the server's own broadcast
    // as @7.
    pub.Send(RawClient::Pub(topic, com::mq::WritePkg(5002, v.SerializeAsString(), 3)));
    ASSERT_EQ(pub.ReadSkipHeartbeat()->data, "OK");
  }
  v.set_value("broadcast");
  Broadcast(5002, v);  // comes back through this server's own broadcast channel
  Broadcast(1, v);     // the heartbeat identifier has no handler here: dropped without a line
  auto count = [&] {
    std::lock_guard lk(mu);
    return got.size();
  };
  ASSERT_TRUE(WaitFor([&] { return count() == 3; })) << log.All();
  // Arrival order across the three topics is not fixed, so the list is sorted before comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"broadcast@7", "game7@3", "gameAll@3"}));
  // The absence of a line cannot be waited for; the pause gives an unwanted one time to appear.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(log.Has("handle msg 1 ")) << log.All();
  EXPECT_FALSE(log.Has("handle [1]")) << log.All();
}

TEST_F(SerNet, DaemonRestartSendsWarnThenSucceedAndNothingAfterIsMissed) {
  d = startDaemon();
  // Read now, because the daemon object is gone by the time its ports are needed again.
  uint16_t tcp = d->TcpPort(), http = d->HttpPort();
  init(7, d->TcpAddr(), d->HttpAddr());
  std::mutex mu;
  std::vector<std::string> got;
  RegisterSrvHandle<StringValue>(5002, [&](std::shared_ptr<StringValue> m, uint16_t) {
    std::lock_guard lk(mu);
    got.push_back(m->value());
  });
  StartSerNet();
  auto count = [&] {
    std::lock_guard lk(mu);
    return got.size();
  };
  StringValue v;
  v.set_value("before");
  SendToCt(2500, v);
  Broadcast(5002, v);
  // Only the broadcast returns to this server; it has no subscription to center, so one message is
  // expected, not two.
  ASSERT_TRUE(WaitFor([&] { return count() == 1; }, 15s));

  d.reset();  // stops the daemon; everything in memory is gone
  log.Clear();
  Broadcast(5002, v);
  EXPECT_EQ(log.Count("send msg 5002 broadcast err:"), 1u) << log.All();

  d = startDaemon(tcp, http);
  for (int i = 0; i < 10; ++i) {
    v.set_value("after-" + std::to_string(i));
    Broadcast(5002, v);
  }
  EXPECT_EQ(log.Count("send msg 5002 broadcast err:"), 1u) << log.All();
  // Eleven is the one message from before the stop plus the ten sent after the restart.
  ASSERT_TRUE(WaitFor([&] { return count() == 11; }, 20s)) << count() << "\n" << log.All();
}

}  // namespace
}  // namespace game::network
