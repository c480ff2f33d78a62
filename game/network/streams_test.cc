#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "com/log/log.h"
#include "game/network/client_message_table.h"
#include "game/network/event_table.h"
#include "game/network/stream_server.h"
#include "game/online/events.h"
#include "game/online/registry.h"
#include "game/online/role.h"
#include "game/online/session.h"
#include "game/setup/setup.h"
#include "pb/msg.pb.h"
#include "pb/msg_base.pb.h"
#include "pb/msg_public.pb.h"
#include "pb/service.grpc.pb.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"

namespace game::network {
namespace {

using namespace std::chrono_literals;
using online::Event;
using online::Session;
using testsupport::Eventually;
using testsupport::LogCapture;

// A gate a handler waits at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void WaitForWaiter() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard lock(mu_);
    open_ = false;
    waiting_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

Gate gate;
std::function<void(const std::shared_ptr<online::Role>&)> onOffline;

// Identifiers the tests use.
constexpr uint32_t kEcho = 201;        // C2SHero: answered with S2CHeroAck and the same body
constexpr uint32_t kNoBody = 2;        // C2SHeartBeat: registered without a body, answered with 102
constexpr uint32_t kCommand = 10;      // C2SLogin: MsgLogin.Acc says what the handler does
constexpr uint32_t kEventReply = 700;  // sent by the GMOrder event handler

void registerHandlers() {
  RegisterClientHandler<pb::MsgHeroProto>(
      kEcho, [](std::shared_ptr<pb::MsgHeroProto> m, const std::shared_ptr<Session>& s) { s->Send(510, *m); });
  RegisterClientHandler(
      kNoBody, [] { return nullptr; },
      [](std::shared_ptr<google::protobuf::Message> m, const std::shared_ptr<Session>& s) {
        if (m != nullptr) throw std::runtime_error("no-body handler got a body");
        s->Send(102);
      });
  RegisterClientHandler<pb::MsgLogin>(kCommand, [](std::shared_ptr<pb::MsgLogin> m, const std::shared_ptr<Session>& s) {
    const std::string& cmd = m->acc();
    pb::MsgKeyValueU kv;
    if (cmd == "whoami") {
      kv.set_key(s->ID);
      s->Send(501, kv);
    } else if (cmd == "throw") {
      throw std::runtime_error("handler failure for test");
    } else if (cmd == "flood") {
      for (uint32_t i = 0; i < 101; ++i) {
        kv.set_key(i);
        s->Send(511, kv);
      }
    } else if (cmd.rfind("burst:", 0) == 0) {
      const uint32_t n = static_cast<uint32_t>(std::stoul(cmd.substr(6)));
      for (uint32_t i = 0; i < n; ++i) {
        kv.set_key(i);
        s->Send(511, kv);
      }
    } else if (cmd.rfind("bigburst:", 0) == 0) {
      // Envelopes of 8 KiB each, numbered from 0.
      const uint32_t n = static_cast<uint32_t>(std::stoul(cmd.substr(9)));
      pb::MsgStrKeyValue big;
      big.set_value(std::string(8 * 1024, 'x'));
      for (uint32_t i = 0; i < n; ++i) {
        big.set_key(std::to_string(i));
        s->Send(511, big);
      }
    } else if (cmd == "block") {
      gate.Wait();
      kv.set_key(s->ID);
      s->Send(501, kv);
    } else if (cmd == "close") {
      s->EndLoopAfterItem = true;
    } else if (cmd.rfind("bind:", 0) == 0) {
      auto role = std::make_shared<online::Role>();
      role->Guid = static_cast<uint32_t>(std::stoul(cmd.substr(5)));
      role->Data = std::make_shared<pb::MsgPlayerData>();
      online::BindRole(role, s);
      kv.set_key(s->ID);
      s->Send(501, kv);
    }
  });
  // A second registration replaces the first.
  RegisterClientHandler<pb::MsgHeroProto>(
      kEcho + 1, [](std::shared_ptr<pb::MsgHeroProto>, const std::shared_ptr<Session>& s) { s->Send(1000); });
  RegisterClientHandler<pb::MsgHeroProto>(
      kEcho + 1, [](std::shared_ptr<pb::MsgHeroProto>, const std::shared_ptr<Session>& s) { s->Send(1001); });

  RegisterEventHandler(online::GMOrder, [](const Event& e, const std::shared_ptr<Session>& s,
                                           const std::shared_ptr<online::Role>& bound) {
    pb::MsgKeyValueU kv;
    if (e.Data) kv.CopyFrom(*e.Data);
    kv.set_value(bound ? bound->Guid : 0);
    s->Send(kEventReply, kv);
  });
  RegisterEventHandler(online::SecondTick,
                       [](const Event&, const std::shared_ptr<Session>& s, const std::shared_ptr<online::Role>& bound) {
                         if (bound) bound->SecondTick();
                         s->Send(102);
                       });
}

// One gateway stream, from the gateway's side.
class Stream {
 public:
  explicit Stream(pb::SrvService::Stub& stub) : rw_(stub.SrvSrv(&ctx_)) {}
  // A stream that the library ends (DEADLINE_EXCEEDED) after `limit`.
  Stream(pb::SrvService::Stub& stub, std::chrono::milliseconds limit)
      : rw_((ctx_.set_deadline(std::chrono::system_clock::now() + limit), stub.SrvSrv(&ctx_))) {}

  bool Send(uint32_t id, const std::string& payload = {}) {
    pb::SrvMsg m;
    m.set_id(id);
    m.set_msg(payload);
    return rw_->Write(m);
  }
  bool Send(uint32_t id, const google::protobuf::Message& body) { return Send(id, body.SerializeAsString()); }
  bool Command(const std::string& cmd) {
    pb::MsgLogin login;
    login.set_acc(cmd);
    return Send(kCommand, login);
  }
  std::optional<pb::SrvMsg> Recv() {
    pb::SrvMsg m;
    if (!rw_->Read(&m)) return std::nullopt;
    return m;
  }
  // The ID the server gave this stream's session.
  uint32_t WhoAmI() {
    Command("whoami");
    auto m = Recv();
    pb::MsgKeyValueU kv;
    if (!m || !kv.ParseFromString(m->msg())) return 0;
    return kv.key();
  }
  // Closes the gateway's side, drops what is still coming and returns the stream's status.
  grpc::Status Close() {
    rw_->WritesDone();
    return Finish();
  }
  // Reads to the end and returns the stream's status.
  grpc::Status Finish() {
    pb::SrvMsg m;
    while (rw_->Read(&m)) {
    }
    return rw_->Finish();
  }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::SrvMsg, pb::SrvMsg>> rw_;
};

class StreamsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    com::log::SetLevel(static_cast<int>(com::log::Level::Trace));
    registerHandlers();
    // The disconnect list only grows: one entry for the whole binary, also when the suite runs
    // again (--gtest_repeat); each test says through onOffline what it does.
    static std::once_flag offlineHook;
    std::call_once(offlineHook, [] {
      online::AddToDisconnectList([](const std::shared_ptr<online::Role>& r) {
        if (onOffline) onOffline(r);
      });
    });
    std::string err;
    server_ = StreamServer::Listen(0, &err).release();
    ASSERT_NE(server_, nullptr) << err;
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    channel_ = new std::shared_ptr<grpc::Channel>(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials(), args));
  }
  static void TearDownTestSuite() {
    delete channel_;
    delete server_;
  }
  void SetUp() override {
    gate.Reset();
    onOffline = nullptr;
    online::SetOfflineEventPoster(nullptr);
    stub_ = pb::SrvService::NewStub(*channel_);
  }
  void TearDown() override {
    gate.Open();
    // Every test's streams have ended and left the registry before the next one starts.
    EXPECT_TRUE(Eventually([] { return online::OpenSessionCount() == 0; })) << online::OpenSessionCount();
  }

  static inline StreamServer* server_ = nullptr;
  static inline std::shared_ptr<grpc::Channel>* channel_ = nullptr;
  std::unique_ptr<pb::SrvService::Stub> stub_;
};

pb::MsgHeroProto heroBody() {
  pb::MsgHeroProto h;
  h.set_op(pb::MsgHeroProto::LevelUp);
  h.mutable_hero()->set_cfgid(7);
  h.mutable_hero()->set_level(3);
  return h;
}

TEST_F(StreamsTest, RoutesByTheLowSixteenBitsOfTheIdentifier) {
  const auto body = heroBody();
  for (uint32_t id : {kEcho, kEcho + 65536, 0xffff0000u + kEcho}) {
    SCOPED_TRACE(id);
    Stream s(*stub_);
    ASSERT_TRUE(s.Send(id, body));
    auto reply = s.Recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id(), 510u);
    EXPECT_EQ(reply->msg(), body.SerializeAsString());
    // An empty payload decodes as a body with every field at its default.
    ASSERT_TRUE(s.Send(id));
    reply = s.Recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->msg(), "");
    EXPECT_TRUE(s.Close().ok());
  }
}

TEST_F(StreamsTest, HandlerWithoutBodyAndReplacedRegistration) {
  Stream s(*stub_);
  ASSERT_TRUE(s.Send(kNoBody, "\xff\xff not a message"));  // the payload is ignored
  auto reply = s.Recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id(), 102u);
  ASSERT_TRUE(s.Send(kEcho + 1));
  reply = s.Recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id(), 1001u);
  EXPECT_TRUE(s.Close().ok());
}

TEST_F(StreamsTest, BadEnvelopeEndsOnlyItsOwnStream) {
  struct Case {
    uint32_t id;
    std::string payload;
    std::string status;
  };
  const std::vector<Case> cases = {
      {0, "", "api not defined"},                   // C2SNone
      {65535, "", "api not defined"},               // outside the table
      {777, "", "api not defined"},                 // empty slot
      {65536, "", "api not defined"},               // low bits 0
      {kEcho, "\xff\xff\xff", "parser msg error"},  // does not decode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    LogCapture log;
    Stream good(*stub_);
    ASSERT_NE(good.WhoAmI(), 0u);
    Stream bad(*stub_);
    uint32_t badID = bad.WhoAmI();
    ASSERT_TRUE(bad.Send(c.id, c.payload));
    grpc::Status st = bad.Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), c.status);
    EXPECT_TRUE(log.Has(std::to_string(badID) + " hand msg err:" + c.status));
    // The other stream goes on.
    ASSERT_TRUE(good.Send(kEcho, heroBody()));
    auto reply = good.Recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id(), 510u);
    EXPECT_TRUE(good.Close().ok());
  }
}

TEST_F(StreamsTest, HandlerFailureEndsTheStreamWithOkAfterClosingIt) {
  LogCapture log;
  Stream s(*stub_);
  uint32_t id = s.WhoAmI();
  ASSERT_TRUE(s.Command("throw"));
  EXPECT_TRUE(s.Finish().ok());
  EXPECT_TRUE(Eventually([&] { return online::FindSession(id) == nullptr; }));
  ASSERT_TRUE(log.WaitFor("frame "));
  std::string text = log.Text();
  size_t closed = text.find(std::to_string(id) + " closed");
  size_t failure = text.find("handler failure for test");
  size_t frame = text.find("frame ", failure);
  ASSERT_NE(closed, std::string::npos);
  ASSERT_NE(failure, std::string::npos);
  EXPECT_LT(closed, failure);
  EXPECT_NE(frame, std::string::npos);  // the stack follows the failure
}

TEST_F(StreamsTest, HandlerSettingEndLoopAfterItemEndsTheStreamWithOk) {
  Stream s(*stub_);
  uint32_t id = s.WhoAmI();
  ASSERT_TRUE(s.Command("close"));
  EXPECT_TRUE(s.Finish().ok());
  EXPECT_TRUE(Eventually([&] { return online::FindSession(id) == nullptr; }));
}

TEST_F(StreamsTest, HundredAndFirstQueuedEnvelopeIsDropped) {
  LogCapture log;
  Stream s(*stub_);
  uint32_t id = s.WhoAmI();
  // The handler queues 101 envelopes before the loop can write any.
  ASSERT_TRUE(s.Command("flood"));
  for (uint32_t i = 0; i < 100; ++i) {
    auto m = s.Recv();
    ASSERT_TRUE(m);
    pb::MsgKeyValueU kv;
    ASSERT_TRUE(kv.ParseFromString(m->msg()));
    EXPECT_EQ(kv.key(), i);
  }
  EXPECT_TRUE(log.Has("Send chan is full " + std::to_string(id)));
  // Nothing more comes: the next reply is the answer to the next request.
  ASSERT_TRUE(s.Send(kNoBody));
  auto m = s.Recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id(), 102u);
  EXPECT_TRUE(s.Close().ok());
}

// Envelopes queued together leave together: all but the last are handed to the library as
// "more follows". Each burst must still arrive whole and at once, also as a stream's very first
// answer and on a connection that carries nothing else (no other write could push it out).
TEST_F(StreamsTest, BurstOfEnvelopesArrivesWholeOnAConnectionOfItsOwn) {
  grpc::ChannelArguments args;
  args.SetInt("grpc.use_local_subchannel_pool", 1);  // a connection of its own
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server_->Port()),
                                           grpc::InsecureChannelCredentials(), args);
  auto stub = pb::SrvService::NewStub(channel);
  Stream s(*stub, 10s);
  for (uint32_t burst : {5u, 1u, 2u, 40u}) {
    SCOPED_TRACE(burst);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.Command("burst:" + std::to_string(burst)));
    for (uint32_t i = 0; i < burst; ++i) {
      auto m = s.Recv();
      ASSERT_TRUE(m) << "envelope " << i << " never came";
      pb::MsgKeyValueU kv;
      ASSERT_TRUE(kv.ParseFromString(m->msg()));
      EXPECT_EQ(kv.key(), i);
    }
    // Held back until some later write, it would arrive only at the deadline, if at all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  EXPECT_TRUE(s.Close().ok());
}

// A gateway that stops reading: the connection's window fills while whole bursts are queued behind
// it, part of them held by the library. Once it reads again every envelope arrives, in order.
TEST_F(StreamsTest, BurstsQueuedWhileTheGatewayDoesNotReadArriveWholeAndInOrder) {
  Stream s(*stub_, 20s);
  const uint32_t kBursts = 3, kEach = 30;  // 720 KiB: far past the window; 90 envelopes fit the queue
  for (uint32_t b = 0; b < kBursts; ++b) ASSERT_TRUE(s.Command("bigburst:" + std::to_string(kEach)));
  std::this_thread::sleep_for(300ms);
  for (uint32_t b = 0; b < kBursts; ++b) {
    for (uint32_t i = 0; i < kEach; ++i) {
      auto m = s.Recv();
      ASSERT_TRUE(m) << "burst " << b << " envelope " << i << " never came";
      pb::MsgStrKeyValue kv;
      ASSERT_TRUE(kv.ParseFromString(m->msg()));
      EXPECT_EQ(kv.key(), std::to_string(i)) << "burst " << b;
      EXPECT_EQ(kv.value().size(), 8u * 1024);
    }
  }
  EXPECT_TRUE(s.Close().ok());
}

TEST_F(StreamsTest, ConcurrentStreamsGetDistinctSessionIDs) {
  constexpr int kStreams = 32;
  std::vector<uint32_t> ids(kStreams);
  std::vector<std::unique_ptr<Stream>> streams(kStreams);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      streams[i] = std::make_unique<Stream>(*stub_);
      ids[i] = streams[i]->WhoAmI();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(online::OpenSessionCount(), kStreams);
  std::set<uint32_t> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), size_t(kStreams));
  EXPECT_EQ(distinct.count(0), 0u);
  threads.clear();
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] { EXPECT_TRUE(streams[i]->Close().ok()); });
  }
  for (auto& t : threads) t.join();
}

TEST_F(StreamsTest, GatewayCloseEndsSessionAndLaterPostsFail) {
  LogCapture log;
  Stream s(*stub_);
  uint32_t id = s.WhoAmI();
  auto data = std::make_shared<pb::MsgKeyValueU>();
  data->set_key(42);
  EXPECT_TRUE(online::PostToSession(id, Event{online::GMOrder, data, nullptr}));
  auto m = s.Recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id(), kEventReply);
  pb::MsgKeyValueU kv;
  ASSERT_TRUE(kv.ParseFromString(m->msg()));
  EXPECT_EQ(kv.key(), 42u);

  EXPECT_TRUE(s.Close().ok());
  ASSERT_TRUE(Eventually([&] { return online::FindSession(id) == nullptr; }));
  EXPECT_FALSE(online::PostToSession(id, Event{online::GMOrder, data, nullptr}));
  ASSERT_TRUE(log.WaitFor(std::to_string(id) + " closed"));
  std::string text = log.Text();
  size_t recvClosed = text.find("close recv loop");
  size_t closed = text.find(std::to_string(id) + " closed");
  ASSERT_NE(recvClosed, std::string::npos);
  ASSERT_NE(closed, std::string::npos);
  EXPECT_LT(recvClosed, closed);
}

TEST_F(StreamsTest, IdleSessionIsCountedAndGetsTheTick) {
  Stream s(*stub_);
  // A session is registered a moment before its queues exist; an answer proves the loop runs.
  ASSERT_NE(s.WhoAmI(), 0u);
  ASSERT_TRUE(Eventually([] { return online::OpenSessionCount() == 1; }));
  online::PostToAllSessions(Event{online::SecondTick, nullptr, nullptr});
  auto m = s.Recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id(), 102u);
  EXPECT_TRUE(s.Close().ok());
}

TEST_F(StreamsTest, EventWithoutHandlerEndsTheStream) {
  for (int type : {int(online::GEInit), 9}) {
    SCOPED_TRACE(type);
    Stream s(*stub_);
    uint32_t id = s.WhoAmI();
    EXPECT_TRUE(online::PostToSession(id, Event{static_cast<online::GameEvent>(type), nullptr, nullptr}));
    grpc::Status st = s.Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "api not defined");
  }
}

TEST_F(StreamsTest, FullEventQueueDropsWhileTheHandlerIsBusy) {
  LogCapture log;
  Stream s(*stub_);
  uint32_t id = s.WhoAmI();
  ASSERT_TRUE(s.Command("block"));
  gate.WaitForWaiter();
  for (uint32_t i = 0; i < 101; ++i) {
    auto data = std::make_shared<pb::MsgKeyValueU>();
    data->set_key(i);
    EXPECT_TRUE(online::PostToSession(id, Event{online::GMOrder, data, nullptr}));
  }
  EXPECT_TRUE(log.Has("post evt to " + std::to_string(id) + " fail evt chan is full"));
  gate.Open();
  auto first = s.Recv();  // the blocked handler's answer
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id(), 501u);
  for (uint32_t i = 0; i < 100; ++i) {
    auto m = s.Recv();
    ASSERT_TRUE(m);
    pb::MsgKeyValueU kv;
    ASSERT_TRUE(kv.ParseFromString(m->msg()));
    EXPECT_EQ(kv.key(), i);
  }
  EXPECT_TRUE(s.Close().ok());
}

TEST_F(StreamsTest, GatewayCloseWhileHandlerBusyEndsAfterTheHandler) {
  LogCapture log;
  Stream s(*stub_);
  uint32_t id = s.WhoAmI();
  ASSERT_TRUE(s.Command("block"));
  gate.WaitForWaiter();
  grpc::Status st;
  std::thread closer([&] { st = s.Close(); });
  std::this_thread::sleep_for(50ms);  // let the close reach the server while the handler waits
  EXPECT_NE(online::FindSession(id), nullptr);
  gate.Open();
  closer.join();
  EXPECT_TRUE(st.ok());
  EXPECT_TRUE(Eventually([&] { return online::FindSession(id) == nullptr; }));
  EXPECT_TRUE(log.WaitFor(std::to_string(id) + " closed"));
}

TEST_F(StreamsTest, BoundRoleGoesOfflineWhileTheSessionIsStillRegistered) {
  std::vector<std::pair<uint32_t, uint32_t>> offlineEvents;
  std::mutex mu;
  online::SetOfflineEventPoster([&](Event e, uint32_t guid) {
    std::lock_guard lock(mu);
    offlineEvents.emplace_back(e.Type, guid);
  });
  std::atomic<bool> registeredDuring{false};
  std::atomic<uint32_t> sesDuring{0};
  onOffline = [&](const std::shared_ptr<online::Role>& r) {
    auto ses = r->BoundSession.lock();
    sesDuring = ses ? ses->ID : 0;
    registeredDuring = ses && online::FindSession(ses->ID) != nullptr;
    online::UnbindRole(r, ses);
  };
  Stream s(*stub_);
  ASSERT_TRUE(s.Command("bind:9001"));
  auto m = s.Recv();
  ASSERT_TRUE(m);
  pb::MsgKeyValueU kv;
  ASSERT_TRUE(kv.ParseFromString(m->msg()));
  const uint32_t id = kv.key();
  EXPECT_EQ(online::SessionIdOfGuid(9001), id);

  // Bound: an event by guid reaches the session and its handler sees the bound role.
  auto data = std::make_shared<pb::MsgKeyValueU>();
  online::PostToRole(9001, Event{online::GMOrder, data, nullptr});
  m = s.Recv();
  ASSERT_TRUE(m);
  ASSERT_TRUE(kv.ParseFromString(m->msg()));
  EXPECT_EQ(kv.value(), 9001u);

  EXPECT_TRUE(s.Close().ok());
  ASSERT_TRUE(Eventually([&] { return online::FindSession(id) == nullptr; }));
  EXPECT_TRUE(registeredDuring.load());
  EXPECT_EQ(sesDuring.load(), id);
  EXPECT_FALSE(online::SessionIdOfGuid(9001).has_value());
  online::PostToRole(9001, Event{online::BattleFinish, data, nullptr});
  std::lock_guard lock(mu);
  ASSERT_EQ(offlineEvents.size(), 1u);
  EXPECT_EQ(offlineEvents[0], std::make_pair(uint32_t(online::BattleFinish), 9001u));
}

// The envelope, encoded, is exactly `size` bytes.
std::string envelopeOfSize(uint32_t id, size_t size) {
  pb::SrvMsg m;
  m.set_id(id);
  std::string payload(size, 'x');
  for (;;) {
    m.set_msg(payload);
    size_t got = m.ByteSizeLong();
    if (got == size) return m.SerializeAsString();
    payload.resize(payload.size() - (got - size));
  }
}

TEST_F(StreamsTest, EnvelopeOverFourMiBEndsOnlyItsStream) {
  constexpr size_t kLimit = 4 * 1024 * 1024;
  LogCapture log;
  Stream good(*stub_);
  ASSERT_NE(good.WhoAmI(), 0u);

  // Exactly at the limit: read and handled.
  {
    Stream s(*stub_);
    pb::SrvMsg m;
    ASSERT_TRUE(m.ParseFromString(envelopeOfSize(kNoBody, kLimit)));
    ASSERT_EQ(m.ByteSizeLong(), kLimit);
    ASSERT_TRUE(s.Send(kNoBody, m.msg()));
    auto reply = s.Recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id(), 102u);
    EXPECT_TRUE(s.Close().ok());
  }
  // Larger, by one byte or by far: the read fails, the error is logged, the stream ends with OK.
  for (size_t size : {kLimit + 1, 3 * kLimit}) {
    SCOPED_TRACE(size);
    Stream s(*stub_);
    uint32_t id = s.WhoAmI();
    pb::SrvMsg m;
    ASSERT_TRUE(m.ParseFromString(envelopeOfSize(kNoBody, size)));
    s.Send(kNoBody, m.msg());
    grpc::Status st = s.Finish();
    EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
    ASSERT_TRUE(Eventually([&] { return online::FindSession(id) == nullptr; }));
    const std::string error = "received message larger than max (" + std::to_string(size) + " vs. 4194304)";
    ASSERT_TRUE(log.WaitFor(std::to_string(id) + " closed"));
    const std::string text = log.Text();
    EXPECT_LT(text.find(error), text.find(std::to_string(id) + " closed")) << text;
  }

  ASSERT_TRUE(good.Send(kEcho, heroBody()));
  auto reply = good.Recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id(), 510u);
  EXPECT_TRUE(good.Close().ok());
}

// Bytes that are no envelope, as from a gateway built with another schema: the read fails, the error
// is logged, the stream ends with OK.
TEST_F(StreamsTest, MessageThatIsNoEnvelopeEndsItsStreamWithOk) {
  LogCapture log;
  grpc::internal::RpcMethod method("/pb.SrvService/SrvSrv", grpc::internal::RpcMethod::BIDI_STREAMING, *channel_);
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> rw(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(channel_->get(), method,
                                                                                            &ctx));
  grpc::Slice bytes(std::string("\xff\xff\xff"));  // a field tag cut short
  grpc::ByteBuffer message(&bytes, 1);
  ASSERT_TRUE(rw->Write(message));
  grpc::ByteBuffer in;
  while (rw->Read(&in)) {
  }
  grpc::Status st = rw->Finish();
  EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
  EXPECT_TRUE(log.WaitFor("received message is not an envelope"));
  EXPECT_TRUE(Eventually([] { return online::OpenSessionCount() == 0; }));
}

TEST_F(StreamsTest, TraceLinesNameTheMessageAndTheCost) {
  LogCapture log;
  Stream s(*stub_);
  uint32_t id = s.WhoAmI();
  ASSERT_TRUE(s.Send(kEcho, heroBody()));
  ASSERT_TRUE(s.Recv());
  EXPECT_TRUE(s.Close().ok());
  std::string text = log.Text();
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(R"(handle \[201\]C2SHero cost:[0-9.]+(ns|µs|ms|s), msg:Op: LevelUp Hero \{ CfgId: 7 Level: 3 \})")))
      << text;
  EXPECT_TRUE(log.Has("send [510]S2CHeroAck to " + std::to_string(id) + " data:Op: LevelUp"));
}

TEST_F(StreamsTest, PortInUseIsRefused) {
  std::string err;
  auto second = StreamServer::Listen(server_->Port(), &err);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(err.find("listen tcp :" + std::to_string(server_->Port()) + ":"), std::string::npos) << err;
  EXPECT_NE(err.find("in use"), std::string::npos) << err;
}

// StartServe hands the listen error back (the process's exit is the app's: tests/process_test.cc).
TEST(StartServeTest, PortInUseIsReturnedWithoutServing) {
  std::string err;
  auto holder = StreamServer::Listen(0, &err);
  ASSERT_NE(holder, nullptr) << err;
  setup::Setup.TcpPort = holder->Port();
  auto served = StartServe();
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(*served, "listen tcp :" + std::to_string(holder->Port()) + ": bind: Address already in use");
  EXPECT_FALSE(Serving());
}

}  // namespace
}  // namespace game::network
