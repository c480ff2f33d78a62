#include "game/startup/steps.h"

#include "com/log/log.h"
#include "game/bus/bus.h"
#include "game/bus/duplicate_id.h"
#include "game/configs/configs.h"
#include "game/logic/handler/handler.h"
#include "game/logic/role/role_lifecycle.h"
#include "game/logic/role/role_manager.h"
#include "game/logic/role/role_saver.h"
#include "game/offline_ops/offline_ops.h"
#include "game/online/events.h"
#include "game/startup/database_steps.h"

namespace game::startup {

namespace handler = game::logic::handler;
namespace role = game::logic::role;

namespace {

// Bus handlers, registered before the subscriptions start.
void registerHandlers() {
  handler::RegisterEventHandlers();
  handler::RegisterClientHandlers();
  if (bus::session == nullptr) {
    com::log::Warnf("start step \"handlers\": no bus session in this build: bus handlers skipped");
    return;
  }
  configs::RegisterConfigPushHandlers();   // configuration pushes (99, 98)
  handler::RegisterManageHandlers();       // GM orders (6750)
  handler::RegisterFightCenterHandlers();  // fight center (5002, 5004)
}

// Waits, without a time limit, until the manage server has sent both configurations; the database
// step then reads "dbcfg" from the main one.
void loadConfiguration() {
  if (bus::session == nullptr) {
    com::log::Warnf("start step \"configuration\": no bus session in this build: skipped");
    return;
  }
  configs::Init();
  SetDbCfgSource([](int64_t index) -> std::optional<pb::MsgDBCfg> {
    auto rec = configs::CfgRecord<pb::MsgDBCfg>("dbcfg", index);
    if (rec == nullptr) return std::nullopt;
    return *rec;
  });
}

}  // namespace

const std::vector<StartStep>& StartSteps() {
  static const std::vector<StartStep> steps = {
      {"bus session", bus::MakeSession},       // producer and consumers from Setup.NSQ / Setup.NSQLookup
      {"handlers", registerHandlers},          // events, client messages, manage and fight-center messages
      {"unique ID", bus::RefuseDuplicateID},   // no other live consumer of game<ID>/gm
      {"bus subscriptions", bus::Subscribe},   // bus messages are handled from here on
      {"offline hook", role::AddOfflineHook},  // GoOffline joins the session-close list
      {"configuration", loadConfiguration},    // asks the manage server and waits for both configurations
      {"database", StartDatabaseStep},         // endpoint from "dbcfg", schema created or extended, queues open
      {"highest guid", StartHighestGuidStep},  // LastIssuedGuid read from the role table
  };
  return steps;
}

void RunStartSteps() {
  // Loaded roles and offline reports go to the role manager.
  role::InstallRoleMgr();
  // The saver's task and figures exist from the start.
  role::Saver();
  // Stored events are delivered to the session the role logged in on.
  offline_ops::SetDeliver(handler::DeliverStoredEvent);
  // Events that find no session for their role are stored for the role's next login.
  online::SetOfflineEventPoster([](online::Event evt, uint32_t roleGuid) {
    offline_ops::OfflineOpManager().PostOfflineEvent(std::move(evt), roleGuid);
  });
  for (const auto& step : StartSteps()) {
    if (step.run == nullptr) {
      com::log::Warnf("start step \"{}\" is not part of this build: skipped", step.name);
      continue;
    }
    com::log::Debugf("start step \"{}\"", step.name);
    step.run();
  }
}

}  // namespace game::startup
