// The game binary while its bus daemon is frozen, or gone and back: players keep being answered,
// and the login and offline notices of that time reach the center afterwards.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "com/mq/packet.h"
#include "pb/msg.pb.h"
#include "pb/msg_id_cli2ser.pb.h"
#include "pb/msg_id_ser2cli.pb.h"
#include "pb/msg_id_ser2ser.pb.h"
#include "pb/msg_player.pb.h"
#include "pb/msg_public.pb.h"
#include "pb/msg_server.pb.h"
#include "testsupport/backend.h"
#include "testsupport/bus_daemon.h"
#include "testsupport/eventually.h"
#include "testsupport/game_server.h"
#include "testsupport/gateway.h"
#include "tools/nsqd/raw_client.h"

namespace {

using namespace std::chrono_literals;
using testsupport::kLoginAnswer;
using testsupport::LoginMsg;
using testsupport::Stream;
using Notice = std::pair<uint32_t, uint32_t>;  // identifier, role guid

constexpr uint32_t kServer = 1;

class BusOutage : public ::testing::Test {
 protected:
  BusOutage() : backend({kServer}) {}

  void SetUp() override {
    game.Start();
    ASSERT_TRUE(game.WaitServing());
    stub = game.Stub();
  }

  // A player logs in, is answered, and (unless kept) leaves. The login's answer. The stream's
  // deadline bounds every answer: a server whose loops waited on the frozen bus would miss it.
  pb::MsgLoginForCli visit(const std::string& acc, std::unique_ptr<Stream>* keep = nullptr) {
    // A kept stream lives through the test; the others are over within their deadline.
    auto s = std::make_unique<Stream>(*stub, keep != nullptr ? 60s : 10s);
    pb::MsgLoginForCli ans;
    EXPECT_TRUE(s->Send(pb::C2SLogin, LoginMsg(acc)));
    EXPECT_EQ(s->RecvIds(4, &ans), kLoginAnswer) << acc;
    EXPECT_EQ(ans.ret(), pb::LCSuccess) << acc;
    if (keep != nullptr) {
      *keep = std::move(s);
    } else {
      EXPECT_TRUE(s->Close().ok()) << acc;
    }
    return ans;
  }

  // Login and offline notices read off "center" until all of `want` are seen (or 20 s pass).
  std::set<Notice> centerNotices(tools::nsqd::RawClient& c, const std::set<Notice>& want) {
    std::set<Notice> got;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline &&
           !std::includes(got.begin(), got.end(), want.begin(), want.end())) {
      auto f = c.ReadSkipHeartbeat(1s);
      if (!f || f->type != 2) continue;
      c.Cmd("FIN " + f->id);
      com::mq::Packet p = com::mq::ParsePacket(f->body);
      pb::MsgKeyValueU kv;
      kv.ParseFromArray(p.body.data(), int(p.body.size()));
      got.insert({p.msgId, kv.key()});
    }
    return got;
  }

  static std::set<Notice> loginAndOffline(const std::vector<uint32_t>& guids) {
    std::set<Notice> out;
    for (uint32_t g : guids) {
      out.insert({pb::Gm2CtLogin, g});
      out.insert({pb::Gm2CtOffline, g});
    }
    return out;
  }

  static std::unique_ptr<tools::nsqd::RawClient> subscribe(uint16_t port, const std::string& topic) {
    return testsupport::SubscribeRaw(port, topic, "check", 1000);
  }

  testsupport::Backend backend;
  testsupport::GameServer game{backend, {.id = kServer}};  // ends before the backend goes
  std::unique_ptr<pb::SrvService::Stub> stub;
};

TEST_F(BusOutage, FrozenBusNeitherStallsPlayersNorLosesTheirNotices) {
  auto center = subscribe(backend.BusTcpPort(), "center");
  const uint32_t warm = visit("outage-warm").player().guid();
  ASSERT_EQ(centerNotices(*center, loginAndOffline({warm})), loginAndOffline({warm}));

  backend.StallBus();
  std::vector<uint32_t> guids;
  for (int i = 0; i < 6; ++i) guids.push_back(visit("outage-frozen-" + std::to_string(i)).player().guid());
  // Hero requests of a player online are answered too.
  std::unique_ptr<Stream> s;
  const auto ans = visit("outage-frozen-stay", &s);
  guids.push_back(ans.player().guid());
  ASSERT_EQ(ans.player().heros_size(), 1);
  ASSERT_TRUE(s->Send(pb::C2SHero, testsupport::LevelUpMsg(ans.player().heros().begin()->first, 4, 1)));
  EXPECT_EQ(s->RecvN(2).size(), 2u) << "answered while the bus is frozen";
  EXPECT_TRUE(s->Close().ok());

  backend.ResumeBus();
  EXPECT_EQ(centerNotices(*center, loginAndOffline(guids)), loginAndOffline(guids));
}

TEST_F(BusOutage, RestartedBusGetsEveryNoticeOfTheGapAndHeartbeatsAndGMOrdersResume) {
  backend.WatchHeartbeats();
  ASSERT_TRUE(testsupport::Eventually([&] { return !backend.Heartbeats().empty(); }, 20s));
  std::unique_ptr<Stream> online;
  const uint32_t stay = visit("outage-gm", &online).player().guid();

  backend.StopBus();
  std::vector<uint32_t> guids;
  for (int i = 0; i < 6; ++i) {
    guids.push_back(visit("outage-gap-" + std::to_string(i)).player().guid());
    std::this_thread::sleep_for(300ms);  // the gap spans several reconnect attempts
  }
  backend.StartBus();
  const size_t beats = backend.Heartbeats().size();
  auto center = subscribe(backend.BusTcpPort(), "center");
  EXPECT_EQ(centerNotices(*center, loginAndOffline(guids)), loginAndOffline(guids));
  // The watcher finds the new daemon through the lookup, and the next heartbeat arrives.
  EXPECT_TRUE(testsupport::Eventually([&] { return backend.Heartbeats().size() > beats; }, 20s));

  // A GM order reaches the role still online: the server's subscription found the new daemon.
  backend.SendGM(kServer, testsupport::RoleCmd(stay, "additem", "mtype: Good oriname: 4 count: 7"));
  auto got = online->RecvN(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id(), static_cast<uint32_t>(pb::S2CItem));
  EXPECT_TRUE(online->Close().ok());
}

}  // namespace
