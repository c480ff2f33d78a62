// A message on this server's bus topics, through the bus session's routing and the game's own bus
// handlers: configuration pushes (99, 98), GM orders (6750) and the fight center's answers (5002,
// 5004), registered by the game's "handlers" start step.
// Input: the message body as the daemon delivers it, a bus packet (2-byte identifier, 2-byte
// sender, both big-endian, then the encoded body).
//
// Orders and results that change a role reach role 900, online on session 41 (the sample
// configuration is loaded): its event queue is drained through the event handlers here, on the
// fuzzing thread, so the role really changes. Nothing reaches the bus or the database: the
// producer is stopped before the first input, the handlers' sends, their applied-message check and
// the role's save go to the handler ports below (a save makes its grants durable, as a written one
// would), and events for roles that are not online go to a store that takes them at once.
// Configuration pushes are applied on the fuzzing thread.
//
// Checked per input, besides the sanitizers: a message the session was told to finish once durable
// has its outcome (durable or failed) once the role's events have run.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "com/log/log.h"
#include "com/mq/session.h"
#include "com/util/owner.h"
#include "game/bus/bus.h"
#include "game/configs/configs.h"
#include "game/logic/handler/handler.h"
#include "game/logic/role/role_lifecycle.h"
#include "game/logic/role/role_manager.h"
#include "game/network/event_table.h"
#include "game/network/stream_server.h"
#include "game/online/events.h"
#include "game/online/registry.h"
#include "game/online/role.h"
#include "game/online/session.h"
#include "game/setup/setup.h"
#include "game/startup/steps.h"
#include "pb/msg_config.pb.h"
#include "pb/msg_player.pb.h"
#include "tools/manage/folder.h"

namespace {

namespace online = game::online;
namespace configs = game::configs;
namespace handler = game::logic::handler;

constexpr uint32_t kSessionId = 41;
constexpr uint32_t kRoleGuid = 900;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bus_packet: %s\n", what);
  std::abort();
}

// The sample configuration, as the manage server sends it; restored after an input that pushed
// another one.
struct Baseline {
  pb::MsgOriginalCfgs cfg, act;
  configs::StorePtr cfgStore, actStore;
  void restore() {
    if (configs::MainConfig() == cfgStore && configs::ActivityConfig() == actStore && cfgStore != nullptr) return;
    configs::testing::Reset();
    if (!configs::UpdateMainConfig(cfg) || !configs::UpdateActivityConfig(act))
      fail("the sample configuration does not load");
    cfgStore = configs::MainConfig();
    actStore = configs::ActivityConfig();
  }
};
Baseline* baseline;

// The session's stream: its loop is run by the input, so there is nothing to wake.
struct NoWake : online::SessionStream {
  void Wake() override {}
};
NoWake stream;

// Runs what the session's loop would run until its queues are empty: events through the event
// table, envelopes for the player dropped.
void drain(const std::shared_ptr<online::Session>& ses) {
  com::util::TaskScope loop(ses.get());
  pb::SrvMsg out;
  for (;;) {
    online::Session::Item it = ses->Next(&out);
    switch (it.kind) {
      case online::Session::Item::None:
      case online::Session::Item::Closing:  // the loop ends here
      case online::Session::Item::RecvClosed:
        return;
      case online::Session::Item::Send:
      case online::Session::Item::Recv:
        break;
      case online::Session::Item::Event:
        if (auto err = game::network::eventTable.handle(it.evt, ses)) {
          com::log::Warnf("{} hand msg err:{}", ses->Desc(), *err);
          return;
        }
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  com::log::SetLevel(1);                     // refused messages are logged; keep the run quiet
  google::protobuf::SetLogHandler(nullptr);  // and so are strings that are not UTF-8, by the library
  auto& s = game::setup::Setup;
  s.ID = 3;
  s.NSQ = "127.0.0.1:1";
  s.NSQLookup = {"127.0.0.1:1"};
  game::bus::MakeSession();
  game::bus::session->Stop();  // nothing is ever published: a send fails with a warning
  for (const auto& step : game::startup::StartSteps()) {
    if (step.name == "handlers" && step.run != nullptr) step.run();
  }

  handler::testing::Ports p;
  p.sendToFightCenter = [](uint32_t, const google::protobuf::Message& m) { (void)m.SerializeAsString(); };
  p.sendToManage = [](uint32_t, const google::protobuf::Message& m) { (void)m.SerializeAsString(); };
  p.wasApplied = [](std::string_view) { return std::optional<bool>(false); };
  p.grantsOpen = [] { return true; };
  p.saveNow = [](online::Role& r) {
    for (const auto& g : r.TakeUnsavedGrants()) g->Durable();
  };
  handler::testing::SetPorts(std::move(p));
  online::SetOfflineEventPoster([](online::Event e, uint32_t) {
    if (e.grant) e.grant->Durable();
  });
  configs::testing::ApplyPushesOnCaller(true);

  baseline = new Baseline;
  if (auto err = tools::manage::LoadFolder(SOURCE_ROOT "/config", baseline->cfg)) fail(err->c_str());
  if (auto err = tools::manage::LoadFolder(SOURCE_ROOT "/config/yyact", baseline->act)) fail(err->c_str());
  baseline->restore();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  baseline->restore();
  auto ses = std::make_shared<online::Session>(kSessionId, &stream);
  ses->MakeLoopQueues(game::network::SendQueueSize, game::network::EventQueueSize);
  online::registerSession(kSessionId, ses);
  auto pd = std::make_shared<pb::MsgPlayerData>();
  pd->set_guid(kRoleGuid);
  pd->set_account("acc900");
  pd->set_level(1);
  std::shared_ptr<online::Role> role;
  {
    com::util::TaskScope asManager(game::logic::role::RoleManagerTask());
    role = game::logic::role::NewRole(pd);
  }
  {
    com::util::TaskScope loop(ses.get());
    online::BindRole(role, ses);
  }

  com::mq::Message msg;
  msg.id = "0000000000000001";
  msg.attempts = 1;
  msg.body.assign(reinterpret_cast<const char*>(data), size);
  com::mq::Outcome out = game::bus::session->Deliver(msg);
  drain(ses);
  if (out.kind == com::mq::Outcome::Kind::FinishWhen && out.durable && !out.durable->Peek()) {
    fail("a message to be finished once durable is still waiting after its events ran");
  }

  com::util::TaskScope loop(ses.get());
  online::UnbindRole(role, ses);
  online::unregisterSession(kSessionId);
  ses->CloseLoopQueues();
  return 0;
}
