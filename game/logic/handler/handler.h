// Handlers of client messages, in-process events and bus messages, registered at start-up; battles
// and GM orders.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_field.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "com/mq/session.h"
#include "game/offline_ops/offline_ops.h"
#include "game/online/events.h"
#include "pb/msg_cfg_auto.pb.h"
#include "pb/msg_fight.pb.h"
#include "pb/msg_server.pb.h"

namespace game::online {
class Role;
class Session;
}  // namespace game::online

namespace game::logic::role {
class RoleMgr;
}

namespace game::logic::handler {

// Registers the event handlers. Start-up only, before the stream server serves.
void RegisterEventHandlers();

// Registers the client message handlers: login, reconnection, battles and heroes. Start-up only,
// after the event handlers and before the stream server serves.
void RegisterClientHandlers();

// Registers the GM order (Ma2GmGMOrder) on the bus session; the configuration pushes are registered
// by the configuration package. Start-up only, before the subscriptions start.
void RegisterManageHandlers();

// Registers the fight center's answers (Fc2GmBattleCreateAck, Fc2GmBattleFinish) on the bus
// session. Start-up only, before the subscriptions start.
void RegisterFightCenterHandlers();

// Hands a stored event (GM order, battle result) to session `sessionId` at the role's login, and says
// whether the session's queue took it. Any task; never waits.
offline_ops::Delivery DeliverStoredEvent(uint32_t sessionId, online::Event evt);

// ---- Orders and results from other servers that change a role (grants).

// Takes a bus message that changes role `roleGuid`: posts `evt` to the role (stored when it is not
// online) with a grant, and answers that the message is finished once the grant is durable. Before
// the database is open, or while it cannot say whether the message was applied already, the
// message goes back to the bus for a moment (not counted as an attempt); a message already
// applied is finished without effect. Bus consumer's task; waits for the database.
com::mq::Outcome TakeGrant(const com::mq::Delivery& d, uint32_t roleGuid, online::Event evt);

// The event `e` changed the role `bound` (or would have): its grant goes with the role's save,
// which happens at once. Session's loop.
void SettleGrant(const online::Event& e, online::Role& bound);

// An event that changes a role reached session `s`, which holds no role (a hand-over): it goes to
// the role's current session or to the offline store; a stored event stays in the store for the
// next login. Session's loop; never waits.
void RerouteWithoutRole(const online::Event& e, const online::Session& s, uint32_t roleGuid);

// True when `e` comes from the offline store and was already applied to the role (a second load
// within the time its save takes). Session's loop.
bool AlreadyApplied(const online::Event& e, online::Role& bound);

// ---- Battles.

// Builds the start record of a battle of `r` in region `regionID` with one fixed-stat fighter per
// entry of `fighters` (the first visible). A region with CheckType 0 is a local battle: it becomes
// r.Battle and the client gets BattleCreateAck at once; otherwise the record goes to the fight
// center. Session's loop.
void CreateBattle(const pb::MsgRegionList& regionCfg, online::Role& r, uint32_t regionID,
                  const google::protobuf::RepeatedField<uint32_t>& fighters);

// Applies a result: appends the reward of 100 of item 4, grants the Good items with a positive
// count and sends BattleFinish with `data`. Does not touch r.Battle. Session's loop.
void FinishBattle(online::Role& r, pb::MsgBattleFinishData& data);

// Client requests. Session's loop.
void onBattleCreateReq(std::shared_ptr<pb::MsgBattleCreateReq> msg, const std::shared_ptr<online::Session>& s);
void onBattleEnterReq(std::shared_ptr<pb::MsgBattleEnterReq> msg, const std::shared_ptr<online::Session>& s);
void onBattleLeaveReq(std::shared_ptr<pb::MsgBattleLeaveReq> msg, const std::shared_ptr<online::Session>& s);
// Fight center. Bus consumer's task; no role is touched there.
void onBattleCreateAck(std::shared_ptr<pb::MsgBattleStartData> data, uint16_t serverID);
com::mq::Outcome onBattleFinish(std::shared_ptr<pb::MsgBattleFinishData> data, uint16_t serverID,
                                const com::mq::Delivery& d);
// The BattleFinish event. Session's loop.
void onBattleFinishEvent(const online::Event& e, const std::shared_ptr<online::Session>& s,
                         const std::shared_ptr<online::Role>& bound);

// ---- GM orders.

// The manage server's order for a role: posted as GMOrder to the role (stored when it is not
// online). Bus consumer's task.
com::mq::Outcome onManageGMOrder(std::shared_ptr<pb::MsgGMTask> msg, uint16_t serverID, const com::mq::Delivery& d);
// The GMOrder event: the order acts on the role bound to the session. Session's loop.
void onGMOrder(const online::Event& e, const std::shared_ptr<online::Session>& s,
               const std::shared_ptr<online::Role>& bound);
// "additem", "setlevel" (RoleCmd) and "role" (SearchCmd); everything else is ignored. Session's loop.
void handleGMOrder(const pb::MsgGMTask& order, online::Role& r);

namespace testing {
// The bus sends of battles and GM orders, the durability of grants and the role manager; by
// default the real ones. Tests replace them.
struct Ports {
  std::function<void(uint32_t msgID, const google::protobuf::Message& msg)> sendToFightCenter;
  std::function<void(uint32_t msgID, const google::protobuf::Message& msg)> sendToManage;
  // Whether a bus message was applied already; nullopt when the database cannot say.
  std::function<std::optional<bool>(std::string_view msgId)> wasApplied;
  // Whether grants may be taken yet (the database is open).
  std::function<bool()> grantsOpen;
  // Snapshots the role and queues its save.
  std::function<void(online::Role& r)> saveNow;
  // The role manager that logins, reconnections and hand-overs go to (the process's by default).
  std::function<role::RoleMgr&()> roles;
};
Ports DefaultPorts();
// Replaces the ports and returns the previous ones. Only while nothing runs these handlers.
Ports SetPorts(Ports p);
}  // namespace testing

// The current ports. Any task.
const testing::Ports& handlerPorts();

}  // namespace game::logic::handler
