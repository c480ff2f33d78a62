#include "game/logic/handler/handler.h"

#include <chrono>

#include "com/log/log.h"

#include "game/bus/bus.h"
#include "game/logic/components/hero/hero.h"
#include "game/logic/role/role_lifecycle.h"
#include "game/logic/role/role_manager.h"
#include "game/logic/role/role_saver.h"
#include "game/network/client_message_table.h"
#include "game/network/event_table.h"
#include "game/online/events.h"
#include "game/online/registry.h"
#include "game/online/role.h"
#include "game/online/session.h"
#include "pb/msg.pb.h"
#include "pb/msg_base.pb.h"
#include "pb/msg_fight.pb.h"
#include "pb/msg_id_cli2ser.pb.h"
#include "pb/msg_id_ser2ser.pb.h"
#include "pb/msg_player.pb.h"
#include "pb/msg_server.pb.h"

namespace game::logic::handler {

namespace {

using SessionPtr = std::shared_ptr<online::Session>;
using RolePtr = std::shared_ptr<online::Role>;

// A login asks the role manager for the account's role; the answer comes back as an event. Only Acc
// is looked at, and a session may log in again with a role bound.
void onLogin(std::shared_ptr<pb::MsgLogin> msg, const SessionPtr& s) {
  if (!msg) return;
  handlerPorts().roles().RequestLogin(*msg, s->ID);
}

// A reconnection asks the role manager for the cached role; only Acc is looked at.
void onReConn(std::shared_ptr<pb::MsgReConn> msg, const SessionPtr& s) {
  if (!msg) return;
  handlerPorts().roles().RequestReconnect(*msg, s->ID);
}

// Hero requests go to the hero component, which answers itself; ignored before login.
void onHero(std::shared_ptr<pb::MsgHeroProto> msg, const SessionPtr& s) {
  if (!s->Role) return;
  components::hero::OnProto(msg.get(), *s->Role);
}

// The role manager handed a loaded or cached role to this session after a login.
void onLoadData(const online::Event& e, const SessionPtr& s, const RolePtr&) { role::GoOnline(e.role, s); }

// The role manager's answer to a reconnection: the cached role, or none.
void onReconnectAnswer(const online::Event& e, const SessionPtr& s, const RolePtr&) {
  role::AnswerReconnect(e.role, s);
}

// The account logged in on another session: this one is kicked and gives the role up without a
// save and without telling the manager it went offline (it has not: it moves), then asks the
// manager to hand it to the new session, saying which session gave it up.
void onRoleReLogin(const online::Event& e, const SessionPtr& s, const RolePtr& bound) {
  auto msg = std::dynamic_pointer_cast<const pb::MsgReLogin>(e.Data);
  if (!msg) return;
  if (bound && bound->Acc != msg->acc()) {
    // The session logged in under another account after the manager sent this, and the account's
    // role went offline from here then: there is nothing to give up, and the player here now plays
    // the other role. The manager sees that this session no longer holds the account and takes
    // the new session's login afresh.
    handlerPorts().roles().RoleReLogin(msg->acc(), msg->sesid(), s->ID);
    return;
  }
  s->AskGatewayToKick();
  // The guid's binding goes too: until the new session binds the role, orders for it are stored
  // rather than sent to this session, which no longer holds it.
  if (bound) {
    online::UnbindRole(bound, s);
  } else {
    s->Role = nullptr;
  }
  handlerPorts().roles().RoleReLogin(msg->acc(), msg->sesid(), s->ID);
}

// The once-a-second tick reaches every session; one without a role ignores it. A changed role is
// saved when its turn in the save interval comes.
void onSecondTick(const online::Event&, const SessionPtr&, const RolePtr& bound) {
  if (!bound) return;
  bound->SecondTick();
  role::SaveIfDue(*bound);
}

// Closes the session towards the gateway.
void onKickOut(const online::Event&, const SessionPtr& s, const RolePtr&) { s->AskGatewayToKick(); }

// Nothing to do: the battle's start reaches the client with the fight center's answer.
void onBattleCreateAckEvent(const online::Event&, const SessionPtr&, const RolePtr&) {}

}  // namespace

offline_ops::Delivery DeliverStoredEvent(uint32_t sessionId, online::Event evt) {
  auto s = online::FindSession(sessionId);
  if (!s) return offline_ops::Delivery::NoSession;
  return s->PostEvent(std::move(evt)) ? offline_ops::Delivery::Accepted : offline_ops::Delivery::Refused;
}

void RegisterEventHandlers() {
  network::RegisterEventHandler(online::LoadRoleData, onLoadData);
  network::RegisterEventHandler(online::ReConn, onReconnectAnswer);
  network::RegisterEventHandler(online::KickOut, onKickOut);
  network::RegisterEventHandler(online::RoleReLogin, onRoleReLogin);
  network::RegisterEventHandler(online::SecondTick, onSecondTick);
  network::RegisterEventHandler(online::GMOrder, onGMOrder);
  network::RegisterEventHandler(online::BattleCreateAck, onBattleCreateAckEvent);
  network::RegisterEventHandler(online::BattleFinish, onBattleFinishEvent);
}

void RegisterClientHandlers() {
  network::RegisterClientHandler<pb::MsgLogin>(pb::C2SLogin, onLogin);
  network::RegisterClientHandler<pb::MsgReConn>(pb::C2SReConn, onReConn);
  network::RegisterClientHandler<pb::MsgBattleCreateReq>(pb::BattleCreateReq, onBattleCreateReq);
  network::RegisterClientHandler<pb::MsgBattleEnterReq>(pb::BattleEnterReqToGs, onBattleEnterReq);
  network::RegisterClientHandler<pb::MsgBattleLeaveReq>(pb::BattleLeaveReqToGs, onBattleLeaveReq);
  network::RegisterClientHandler<pb::MsgHeroProto>(pb::C2SHero, onHero);
}

void RegisterManageHandlers() { bus::RegisterDurableHandler<pb::MsgGMTask>(pb::Ma2GmGMOrder, onManageGMOrder); }

void RegisterFightCenterHandlers() {
  bus::RegisterHandler<pb::MsgBattleStartData>(pb::Fc2GmBattleCreateAck, onBattleCreateAck);
  bus::RegisterDurableHandler<pb::MsgBattleFinishData>(pb::Fc2GmBattleFinish, onBattleFinish);
}

com::mq::Outcome TakeGrant(const com::mq::Delivery& d, uint32_t roleGuid, online::Event evt) {
  // Short enough that a server that has just opened its database takes the message soon; long
  // enough not to spin the message between the daemon and a server still waiting.
  constexpr std::chrono::milliseconds kNotYet{1500};
  const auto& p = handlerPorts();
  if (!p.grantsOpen()) return com::mq::Outcome::Requeue(kNotYet, false);
  auto applied = p.wasApplied(d.msgId);
  if (!applied) return com::mq::Outcome::Requeue(kNotYet, false);
  if (*applied) {
    com::log::Infof("bus msg {} for role {} was applied before; not again", d.msgId, roleGuid);
    return com::mq::Outcome::Finish();
  }
  auto done = std::make_shared<com::util::Completion>();
  evt.grant = std::make_shared<online::Grant>(std::string(d.msgId), done);
  online::PostToRole(roleGuid, std::move(evt));
  return com::mq::Outcome::FinishWhen(std::move(done));
}

void SettleGrant(const online::Event& e, online::Role& bound) {
  if (!e.grant) return;
  bound.AddGrant(e.grant);
  handlerPorts().saveNow(bound);
}

bool AlreadyApplied(const online::Event& e, online::Role& bound) {
  if (!e.grant || e.grant->StoredOpUid.empty()) return false;
  return !bound.NoteStoredOp(e.grant->StoredOpUid);
}

void RerouteWithoutRole(const online::Event& e, const online::Session& s, uint32_t roleGuid) {
  if (e.grant && !e.grant->StoredOpUid.empty()) {
    // Still stored: the role's next login delivers it again.
    com::log::Warnf("event {} for role {} reached session {} without a role; left for the next login",
                    static_cast<int>(e.Type), roleGuid, s.ID);
    return;
  }
  // The role moved (a hand-over): its guid now names its new session, or none.
  if (auto sid = online::SessionIdOfGuid(roleGuid); sid && *sid != s.ID) {
    online::PostToRole(roleGuid, e);
    return;
  }
  online::PostOfflineEvent(e, roleGuid);
}

}  // namespace game::logic::handler
