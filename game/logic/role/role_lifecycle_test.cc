#include "game/logic/role/role_lifecycle.h"

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "game/logic/components/hero/hero.h"
#include "game/logic/components/item/item.h"
#include "game/logic/components/region/region.h"
#include "game/logic/components/testing.h"
#include "game/logic/role/role_manager.h"
#include "game/network/client_message_table.h"
#include "game/network/event_table.h"
#include "game/network/stream_server.h"
#include "game/online/events.h"
#include "game/online/registry.h"
#include "game/online/session.h"
#include "game/setup/setup.h"
#include "pb/msg_base.pb.h"
#include "pb/msg_id_cli2ser.pb.h"
#include "pb/msg_id_ser2cli.pb.h"
#include "pb/msg_id_ser2ser.pb.h"
#include "pb/msg_public.pb.h"
#include "pb/service.grpc.pb.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"

namespace game::logic::role {
namespace {

using namespace std::chrono_literals;
using components::testing::Body;
using components::testing::Ids;
using components::testing::LoadTables;
using components::testing::SampleTable;
using google::protobuf::util::MessageDifferencer;
using testsupport::Eventually;
using testsupport::LogCapture;

constexpr uint32_t kServerID = 7;

// The sample configuration: it knows the gold item, item 4 and hero 101.
void loadTables() { LoadTables({SampleTable("GoodsList"), SampleTable("SpecialItem"), SampleTable("HeroAttri")}); }

// What going online and offline told the rest of the server, in order.
struct Calls {
  std::mutex mu;
  std::vector<std::pair<uint32_t, std::string>> saves;           // guid, account
  std::vector<std::pair<uint32_t, uint32_t>> loads;              // guid, session
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> center;  // message, Key, Value
  std::vector<std::pair<std::string, uint32_t>> offline;         // account, session
  std::vector<std::pair<uint32_t, online::GameEvent>> stored;    // events kept for offline roles

  void clear() {
    std::lock_guard l(mu);
    saves.clear();
    loads.clear();
    center.clear();
    offline.clear();
    stored.clear();
  }
  template <class F>
  auto with(F f) {
    std::lock_guard l(mu);
    return f(*this);
  }
};
Calls calls;

void installPorts() {
  testing::SetPorts(testing::Ports{
      .save =
          [](online::Role& r) {
            std::lock_guard l(calls.mu);
            calls.saves.emplace_back(r.Guid, r.Acc);
          },
      .loadOfflineOps =
          [](uint32_t guid, uint32_t sessionId) {
            std::lock_guard l(calls.mu);
            calls.loads.emplace_back(guid, sessionId);
          },
      .sendToCenter =
          [](uint32_t id, const google::protobuf::Message& msg) {
            const auto& kv = dynamic_cast<const pb::MsgKeyValueU&>(msg);
            std::lock_guard l(calls.mu);
            calls.center.emplace_back(id, kv.key(), kv.value());
          },
  });
  SetOnRoleOffline([](const std::string& acc, uint32_t sessionId) {
    std::lock_guard l(calls.mu);
    calls.offline.emplace_back(acc, sessionId);
  });
  online::SetOfflineEventPoster([](online::Event e, uint32_t guid) {
    std::lock_guard l(calls.mu);
    calls.stored.emplace_back(guid, e.Type);
  });
}

// Stands in for the role manager and the login handlers: a login hands the account's cached role
// (built on first use) to the session through LoadRoleData; a reconnection hands it through ReConn
// only when it is cached and offline.
struct Manager {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<online::Role>> cache;
  std::map<std::string, uint32_t> sesOf;  // the session of the account's latest request
  uint32_t nextGuid = 16777216;

  std::shared_ptr<online::Role> cached(const std::string& acc) {
    std::lock_guard l(mu);
    auto it = cache.find(acc);
    return it == cache.end() ? nullptr : it->second;
  }
  uint32_t session(const std::string& acc) {
    std::lock_guard l(mu);
    return sesOf[acc];
  }
};
Manager mgr;

void registerHandlers() {
  network::RegisterClientHandler<pb::MsgLogin>(
      pb::C2SLogin, [](std::shared_ptr<pb::MsgLogin> m, const std::shared_ptr<online::Session>& s) {
        std::shared_ptr<online::Role> r;
        {
          std::lock_guard l(mgr.mu);
          mgr.sesOf[m->acc()] = s->ID;
          auto& slot = mgr.cache[m->acc()];
          if (!slot) {
            auto data = std::make_shared<pb::MsgPlayerData>();
            data->set_guid(mgr.nextGuid++);
            data->set_account(m->acc());
            com::util::TaskScope asManager(RoleManagerTask());  // this handler stands in for the manager
            slot = NewRole(data);
          }
          r = slot;
        }
        // A login on the session that holds the role is a re-login: it gives the role up first.
        if (s->Role == r) {
          s->Role.reset();
          r->BoundSession.reset();
        }
        online::PostToSession(s->ID, online::Event{online::LoadRoleData, nullptr, r});
      });
  network::RegisterClientHandler<pb::MsgReConn>(
      pb::C2SReConn, [](std::shared_ptr<pb::MsgReConn> m, const std::shared_ptr<online::Session>& s) {
        auto r = mgr.cached(m->acc());
        if (r && !r->BoundSession.expired()) r = nullptr;  // online elsewhere: not for a reconnection
        {
          std::lock_guard l(mgr.mu);
          mgr.sesOf[m->acc()] = s->ID;
        }
        online::PostToSession(s->ID, online::Event{online::ReConn, nullptr, r});
      });
  // A probe that travels behind the events posted before it: once its answer arrives, everything
  // those events sent has arrived too.
  network::RegisterClientHandler(
      pb::C2SHeartBeat, [] { return nullptr; },
      [](std::shared_ptr<google::protobuf::Message>, const std::shared_ptr<online::Session>& s) {
        online::PostToSession(s->ID, online::Event{online::BattleCreateAck, nullptr, nullptr});
      });
  network::RegisterEventHandler(online::BattleCreateAck,
                                [](const online::Event&, const std::shared_ptr<online::Session>& s,
                                   const std::shared_ptr<online::Role>&) { s->Send(pb::S2CHeartBeat); });
  network::RegisterEventHandler(online::LoadRoleData,
                                [](const online::Event& e, const std::shared_ptr<online::Session>& s,
                                   const std::shared_ptr<online::Role>&) { GoOnline(e.role, s); });
  network::RegisterEventHandler(online::ReConn,
                                [](const online::Event& e, const std::shared_ptr<online::Session>& s,
                                   const std::shared_ptr<online::Role>&) { AnswerReconnect(e.role, s); });
}

// One gateway stream, from the gateway's side.
class Stream {
 public:
  // A stream that has not delivered what the test waits for within 20 s fails instead of hanging.
  explicit Stream(pb::SrvService::Stub& stub)
      : rw_((ctx_.set_deadline(std::chrono::system_clock::now() + 20s), stub.SrvSrv(&ctx_))) {}
  bool Send(uint32_t id, const google::protobuf::Message* body = nullptr) {
    pb::SrvMsg m;
    m.set_id(id);
    if (body) m.set_msg(body->SerializeAsString());
    return rw_->Write(m);
  }
  bool Login(const std::string& acc) {
    pb::MsgLogin m;
    m.set_acc(acc);
    return Send(pb::C2SLogin, &m);
  }
  bool ReConn(const std::string& acc) {
    pb::MsgReConn m;
    m.set_acc(acc);
    return Send(pb::C2SReConn, &m);
  }
  // The next `n` envelopes.
  std::vector<pb::SrvMsg> Recv(size_t n) {
    std::vector<pb::SrvMsg> out;
    pb::SrvMsg m;
    while (out.size() < n && rw_->Read(&m)) out.push_back(m);
    return out;
  }
  // Everything the server sends until the probe's answer (not included).
  std::vector<pb::SrvMsg> RecvToProbe() {
    Send(pb::C2SHeartBeat);
    std::vector<pb::SrvMsg> out;
    pb::SrvMsg m;
    while (rw_->Read(&m) && m.id() != pb::S2CHeartBeat) out.push_back(m);
    return out;
  }
  // Ends the gateway's side and reads to the end.
  void Close() {
    rw_->WritesDone();
    pb::SrvMsg m;
    while (rw_->Read(&m)) {
    }
    auto st = rw_->Finish();
    EXPECT_TRUE(st.ok()) << st.error_message();
  }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::SrvMsg, pb::SrvMsg>> rw_;
};

class RoleOnStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setup::Setup.ID = kServerID;
    registerHandlers();
    AddOfflineHook();
    std::string err;
    server_ = network::StreamServer::Listen(0, &err).release();
    ASSERT_NE(server_, nullptr) << err;
    channel_ = new std::shared_ptr<grpc::Channel>(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials()));
  }
  static void TearDownTestSuite() {
    delete channel_;
    server_->Shutdown();
    delete server_;
  }
  void SetUp() override {
    configs::testing::Reset();
    loadTables();
    installPorts();
    calls.clear();
    stub_ = pb::SrvService::NewStub(*channel_);
  }
  void TearDown() override {
    EXPECT_TRUE(Eventually([] { return online::OpenSessionCount() == 0; }));
    configs::testing::Reset();
  }

  static inline network::StreamServer* server_ = nullptr;
  static inline std::shared_ptr<grpc::Channel>* channel_ = nullptr;
  std::unique_ptr<pb::SrvService::Stub> stub_;
};

void expectItem(const pb::SrvMsg& env, uint32_t id, uint32_t cnt) {
  ASSERT_EQ(env.id(), pb::S2CItem);
  auto m = Body<pb::MsgItem>(env);
  EXPECT_EQ(m.id(), id);
  EXPECT_EQ(m.cnt(), cnt);
}

void expectHeroAdded(const pb::SrvMsg& env, uint32_t guid) {
  ASSERT_EQ(env.id(), pb::S2CHeroAck);
  auto m = Body<pb::MsgHeroProto>(env);
  EXPECT_EQ(m.op(), pb::MsgHeroProto::Add);
  EXPECT_EQ(m.hero().cfgid(), 101u);
  EXPECT_EQ(m.hero().guid(), guid);
}

TEST_F(RoleOnStream, LoginGiftFirstThenAnswersAndGoingOfflineSavesOnce) {
  const uint32_t kGold = components::item::SpecialItemId(pb::JinBi);
  ASSERT_NE(kGold, 0u);
  ASSERT_NE(components::item::Cfg(4), nullptr);
  ASSERT_NE(components::hero::CfgHero(101), nullptr);
  LogCapture log;
  Stream s(*stub_);
  ASSERT_TRUE(s.Login("acc1"));
  auto got = s.Recv(4);
  ASSERT_EQ(Ids(got), (std::vector<uint32_t>{pb::S2CItem, pb::S2CItem, pb::S2CHeroAck, pb::S2CLoginAck}));
  expectItem(got[0], kGold, 9999);
  expectItem(got[1], 4, 888);
  expectHeroAdded(got[2], 1);
  auto ack = Body<pb::MsgLoginForCli>(got[3]);
  EXPECT_EQ(ack.ret(), pb::LCSuccess);
  const auto role = mgr.cached("acc1");
  ASSERT_NE(role, nullptr);
  const uint32_t guid = role->Guid, ses1 = mgr.session("acc1");
  // The answer shows the role after the grant.
  EXPECT_EQ(ack.player().guid(), guid);
  EXPECT_EQ(ack.player().account(), "acc1");
  EXPECT_EQ(ack.player().items().at(kGold), 9999u);
  EXPECT_EQ(ack.player().items().at(4), 888u);
  ASSERT_EQ(ack.player().heros().size(), 1u);
  EXPECT_EQ(ack.player().heros().at(1).cfgid(), 101u);
  EXPECT_TRUE(ack.player().has_fb());

  using Center = std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>;
  using Loads = std::vector<std::pair<uint32_t, uint32_t>>;
  ASSERT_TRUE(Eventually([&] { return calls.with([](Calls& c) { return c.center.size() == 1; }); }));
  calls.with([&](Calls& c) {
    EXPECT_EQ(c.loads, (Loads{{guid, ses1}}));
    EXPECT_EQ(c.center, (Center{{pb::Gm2CtLogin, guid, kServerID}}));
    EXPECT_TRUE(c.saves.empty());
  });
  EXPECT_EQ(online::SessionIdOfGuid(guid), ses1);
  EXPECT_TRUE(log.Has("[" + std::to_string(guid) + "]acc1 online")) << log.Text();

  // A second login (after the hand-over) grants again: twice the items, a second hero.
  ASSERT_TRUE(s.Login("acc1"));
  got = s.Recv(4);
  ASSERT_EQ(Ids(got), (std::vector<uint32_t>{pb::S2CItem, pb::S2CItem, pb::S2CHeroAck, pb::S2CLoginAck}));
  expectItem(got[0], kGold, 19998);
  expectItem(got[1], 4, 1776);
  expectHeroAdded(got[2], 2);
  ack = Body<pb::MsgLoginForCli>(got[3]);
  ASSERT_EQ(ack.player().heros().size(), 2u);
  for (const auto& [g, h] : ack.player().heros()) EXPECT_EQ(h.cfgid(), 101u) << g;
  ASSERT_TRUE(Eventually([&] { return calls.with([](Calls& c) { return c.loads.size() == 2; }); }));

  s.Close();
  ASSERT_TRUE(Eventually([&] { return calls.with([](Calls& c) { return c.offline.size() == 1; }); }));
  calls.with([&](Calls& c) {
    EXPECT_EQ(c.saves, (std::vector<std::pair<uint32_t, std::string>>{{guid, "acc1"}}));
    EXPECT_EQ(c.offline, (std::vector<std::pair<std::string, uint32_t>>{{"acc1", ses1}}));
    ASSERT_EQ(c.center.size(), 3u);
    EXPECT_EQ(c.center.back(), std::make_tuple(uint32_t{pb::Gm2CtOffline}, guid, kServerID));
  });
  ASSERT_TRUE(Eventually([&] { return log.Has("[" + std::to_string(guid) + "]acc1 offline"); })) << log.Text();
  EXPECT_FALSE(online::SessionIdOfGuid(guid).has_value());
  EXPECT_TRUE(role->BoundSession.expired());
  // The role stays with the manager as it was; an event for it is now kept for its next login.
  EXPECT_EQ(role->Data->heros().size(), 2u);
  EXPECT_EQ(role->Comps.size(), 3u);
  online::PostToRole(guid, online::Event{online::GMOrder, nullptr, nullptr});
  calls.with([&](Calls& c) {
    EXPECT_EQ(c.stored, (std::vector<std::pair<uint32_t, online::GameEvent>>{{guid, online::GMOrder}}));
  });
}

TEST_F(RoleOnStream, ReconnectionWithACachedRoleAnswersWithoutGrant) {
  {
    Stream first(*stub_);
    ASSERT_TRUE(first.Login("acc2"));
    ASSERT_EQ(first.Recv(4).size(), 4u);
    first.Close();
  }
  const auto role = mgr.cached("acc2");
  ASSERT_NE(role, nullptr);
  ASSERT_TRUE(Eventually([&] { return calls.with([](Calls& c) { return c.saves.size() == 1; }); }));
  calls.clear();

  LogCapture log;
  Stream s(*stub_);
  ASSERT_TRUE(s.ReConn("acc2"));
  auto got = s.RecvToProbe();
  ASSERT_EQ(Ids(got), (std::vector<uint32_t>{pb::S2CReConnAck}));
  auto ack = Body<pb::MsgLoginForCli>(got[0]);
  EXPECT_EQ(ack.ret(), pb::LCSuccess);
  EXPECT_TRUE(MessageDifferencer::Equals(ack.player(), *role->Data)) << ack.player().ShortDebugString();
  EXPECT_EQ(ack.player().heros().size(), 1u);
  const uint32_t ses = mgr.session("acc2");
  EXPECT_EQ(online::SessionIdOfGuid(role->Guid), ses);
  calls.with([&](Calls& c) {
    EXPECT_TRUE(c.loads.empty());
    EXPECT_EQ(c.center,
              (std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>{{pb::Gm2CtLogin, role->Guid, kServerID}}));
  });
  EXPECT_FALSE(log.Has("online")) << log.Text();

  s.Close();
  ASSERT_TRUE(Eventually([&] { return calls.with([](Calls& c) { return c.saves.size() == 1; }); }));
  calls.with([&](Calls& c) { EXPECT_EQ(c.offline, (std::vector<std::pair<std::string, uint32_t>>{{"acc2", ses}})); });
}

TEST_F(RoleOnStream, ReconnectionWithoutARoleIsRefusedAndKicked) {
  Stream s(*stub_);
  ASSERT_TRUE(s.ReConn("never-seen"));
  auto got = s.RecvToProbe();
  ASSERT_EQ(Ids(got), (std::vector<uint32_t>{pb::S2CReConnAck, pb::Gm2GtKickRole}));
  auto ack = Body<pb::MsgLoginForCli>(got[0]);
  EXPECT_EQ(ack.ret(), pb::LCCanNotReConn);
  EXPECT_FALSE(ack.has_player());
  EXPECT_TRUE(got[1].msg().empty());
  s.Close();
  // No role was bound, so closing runs no offline step.
  EXPECT_TRUE(Eventually([] { return online::OpenSessionCount() == 0; }));
  calls.with([](Calls& c) {
    EXPECT_TRUE(c.saves.empty());
    EXPECT_TRUE(c.offline.empty());
    EXPECT_TRUE(c.center.empty());
  });
}

// ---- Without a stream.

class RoleCtl : public ::testing::Test {
 protected:
  void SetUp() override {
    configs::testing::Reset();
    loadTables();
    installPorts();
    calls.clear();
  }
  void TearDown() override { configs::testing::Reset(); }

  // A role built as the role manager builds it, on its task.
  static std::shared_ptr<online::Role> newRole(std::shared_ptr<pb::MsgPlayerData> data) {
    com::util::TaskScope asManager(RoleManagerTask());
    return NewRole(std::move(data));
  }
  // A new role of that guid and account.
  static std::shared_ptr<online::Role> newRole(uint32_t guid, const std::string& acc) {
    auto data = std::make_shared<pb::MsgPlayerData>();
    data->set_guid(guid);
    data->set_account(acc);
    return newRole(std::move(data));
  }
};

TEST_F(RoleCtl, NewRoleTakesTheLoadedDataAndBuildsEveryComponent) {
  auto data = std::make_shared<pb::MsgPlayerData>();
  data->set_guid(5);
  data->set_account("x");
  (*data->mutable_heros())[3].set_guid(3);
  (*data->mutable_heros())[7].set_guid(7);
  data->mutable_fb()->set_cur(9);
  auto r = newRole(data);
  EXPECT_EQ(r->Guid, 5u);
  EXPECT_EQ(r->Acc, "x");
  EXPECT_EQ(r->Data, data);
  EXPECT_TRUE(r->BoundSession.expired());
  EXPECT_EQ(r->Battle, nullptr);
  ASSERT_EQ(r->Comps.size(), 3u);
  ASSERT_NE(r->GetComp<components::hero::Component>(online::ComponentKind::Hero), nullptr);
  EXPECT_EQ(r->GetComp<components::hero::Component>(online::ComponentKind::Hero)->LastHeroGuid, 7u);
  EXPECT_NE(r->GetComp<components::item::Component>(online::ComponentKind::Item), nullptr);
  EXPECT_NE(r->GetComp<components::region::Component>(online::ComponentKind::Region), nullptr);
  EXPECT_EQ(r->Data->fb().cur(), 9u);

  // A fresh role (as a first login creates it) gets empty region data; no data at all gives an
  // empty role.
  auto fresh = std::make_shared<pb::MsgPlayerData>();
  EXPECT_TRUE(newRole(fresh)->Data->has_fb());
  auto empty = newRole(nullptr);
  ASSERT_NE(empty->Data, nullptr);
  EXPECT_EQ(empty->Comps.size(), 3u);
  EXPECT_TRUE(empty->Data->has_fb());
}

TEST_F(RoleCtl, OnlineWithoutRoleOrSessionDoesNothing) {
  components::testing::TestSession s;
  auto r = newRole(std::make_shared<pb::MsgPlayerData>());
  GoOnline(nullptr, s.ses);
  GoOnline(r, nullptr);
  AnswerReconnect(r, nullptr);
  EXPECT_TRUE(s.Sent().empty());
  EXPECT_TRUE(r->Data->items().empty());
  calls.with([](Calls& c) {
    EXPECT_TRUE(c.loads.empty());
    EXPECT_TRUE(c.center.empty());
  });
}

TEST_F(RoleCtl, OfflineAfterTheSessionWasTakenAwayStillDropsTheBinding) {
  components::testing::TestSession s(900001);
  auto r = newRole(4242, "handed");
  online::BindRole(r, s.ses);
  // The re-login hand-over clears both references and leaves the binding to be overwritten.
  s.ses->Role.reset();
  r->BoundSession.reset();
  GoOffline(r);
  EXPECT_FALSE(online::SessionIdOfGuid(4242).has_value());
  calls.with([](Calls& c) {
    EXPECT_EQ(c.saves.size(), 1u);
    EXPECT_EQ(c.offline, (std::vector<std::pair<std::string, uint32_t>>{{"handed", 0}}));
  });
}

TEST_F(RoleCtl, WithoutARoleManagerOfflineSaysSoAndGoesOn) {
  SetOnRoleOffline(nullptr);
  components::testing::TestSession s(900002);
  auto r = newRole(4343, "alone");
  online::BindRole(r, s.ses);
  LogCapture log;
  GoOffline(r);
  EXPECT_TRUE(log.Has("[4343]alone offline: no role manager to tell")) << log.Text();
  EXPECT_EQ(s.ses->Role, nullptr);
  EXPECT_FALSE(online::SessionIdOfGuid(4343).has_value());
  calls.with([](Calls& c) { EXPECT_EQ(c.saves.size(), 1u); });
}

// A session that logs in (or reconnects) under another account gives its role up the way a closing
// session does: saved, unbound, the manager and the center told. Left bound on the side, the role
// would never be saved, and what is posted to its guid would reach this session and be applied to
// the new role.
TEST_F(RoleCtl, TheRoleASessionHeldGoesOfflineWhenItTakesAnotherAccounts) {
  struct Case {
    const char* what;
    void (*take)(const std::shared_ptr<online::Role>&, const std::shared_ptr<online::Session>&);
  } cases[] = {{"login", GoOnline}, {"reconnection", AnswerReconnect}};
  uint32_t guid = 4500;
  for (const auto& c : cases) {
    components::testing::TestSession s(900004);
    auto role = [&](const std::string& acc) { return newRole(++guid, acc); };
    auto first = role("first");
    auto second = role("second");
    GoOnline(first, s.ses);
    calls.clear();
    c.take(second, s.ses);
    EXPECT_EQ(s.ses->Role, second) << c.what;
    EXPECT_TRUE(first->BoundSession.expired()) << c.what;
    EXPECT_FALSE(online::SessionIdOfGuid(first->Guid).has_value()) << c.what;
    EXPECT_EQ(online::SessionIdOfGuid(second->Guid), std::optional<uint32_t>(900004)) << c.what;
    calls.with([&](Calls& got) {
      EXPECT_EQ(got.saves, (std::vector<std::pair<uint32_t, std::string>>{{first->Guid, "first"}})) << c.what;
      EXPECT_EQ(got.offline, (std::vector<std::pair<std::string, uint32_t>>{{"first", 900004}})) << c.what;
      ASSERT_EQ(got.center.size(), 2u) << c.what;
      EXPECT_EQ(got.center[0], std::make_tuple(uint32_t{pb::Gm2CtOffline}, first->Guid, setup::Setup.ID)) << c.what;
      EXPECT_EQ(got.center[1], std::make_tuple(uint32_t{pb::Gm2CtLogin}, second->Guid, setup::Setup.ID)) << c.what;
    });

    // The same role again (a re-login on its own session) is not taken offline.
    calls.clear();
    c.take(second, s.ses);
    EXPECT_EQ(s.ses->Role, second) << c.what;
    calls.with([&](Calls& got) {
      EXPECT_TRUE(got.saves.empty()) << c.what;
      EXPECT_TRUE(got.offline.empty()) << c.what;
    });
    online::UnbindRole(second, s.ses);
  }
}

// When the manager hears that a role went offline it may hand the role to a reconnecting session at
// once: by then the role must hold no session and its guid no binding, or the new session's role
// would send to the old one and lose its binding when the old one finishes.
TEST_F(RoleCtl, OfflineUnbindsBeforeTheManagerIsTold) {
  components::testing::TestSession s(900003);
  auto r = newRole(4444, "leaving");
  online::BindRole(r, s.ses);
  bool sawBound = true;
  std::optional<uint32_t> sawBinding;
  SetOnRoleOffline([&](const std::string&, uint32_t) {
    sawBound = !r->BoundSession.expired() || s.ses->Role != nullptr;
    sawBinding = online::SessionIdOfGuid(4444);
  });
  GoOffline(r);
  EXPECT_FALSE(sawBound) << "the manager was told while the role still held its session";
  EXPECT_FALSE(sawBinding.has_value()) << "the manager was told while the guid was still bound";
}

}  // namespace
}  // namespace game::logic::role
