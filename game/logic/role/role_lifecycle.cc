#include "game/logic/role/role_lifecycle.h"

#include <utility>

#include "com/log/log.h"
#include "com/util/owner.h"
#include "game/bus/bus.h"
#include "game/logic/components/hero/hero.h"
#include "game/logic/components/item/item.h"
#include "game/logic/components/region/region.h"
#include "game/logic/role/role_db.h"
#include "game/logic/role/role_manager.h"
#include "game/logic/role/role_saver.h"
#include "game/offline_ops/offline_ops.h"
#include "game/online/registry.h"
#include "game/online/session.h"
#include "game/setup/setup.h"
#include "pb/msg_base.pb.h"
#include "pb/msg_id_ser2cli.pb.h"
#include "pb/msg_id_ser2ser.pb.h"
#include "pb/msg_public.pb.h"
#include "pb/msg_server.pb.h"

namespace game::logic::role {

namespace {

// Set at start-up (or by a test while no session runs), read on the sessions' loops.
testing::Ports& ports() {
  static auto* p = new testing::Ports(testing::DefaultPorts());
  return *p;
}

RoleOfflineFn& roleOfflineFn() {
  static auto* f = new RoleOfflineFn;
  return *f;
}

// Gm2CtLogin / Gm2CtOffline: which role, on which game server.
void tellCenter(uint32_t msgID, const online::Role& r) {
  pb::MsgKeyValueU kv;
  kv.set_key(r.Guid);
  kv.set_value(game::setup::Setup.ID);
  ports().sendToCenter(msgID, kv);
}

// The session is about to hold `r`. A role of another account that it holds now (the player
// logged in again under another account) goes offline first, as if its session had closed: left
// bound on the side, it would never be saved, the manager would keep it online here, and what is
// posted to its guid would reach this session and be applied to `r`.
void giveUpOtherRole(const online::Role& r, const std::shared_ptr<online::Session>& ses) {
  std::shared_ptr<online::Role> held = ses->Role;  // GoOffline resets ses->Role
  if (!held || held.get() == &r) return;
  if (held->Acc == r.Acc) {
    // An older copy of the same account's role: the manager's entry already names this session
    // for `r`, so telling it that the account went offline here would be wrong.
    online::UnbindRole(held, ses);
    return;
  }
  com::log::Infof("[{}]{} gives way on session {} to [{}]{}", held->Guid, held->Acc, ses->ID, r.Guid, r.Acc);
  GoOffline(held);
}

pb::MsgLoginForCli loginAnswer(pb::LoginCode ret, online::Role* r) {
  pb::MsgLoginForCli msg;
  msg.set_ret(ret);
  if (r != nullptr) *msg.mutable_player() = r->ClientView();
  return msg;
}

}  // namespace

std::shared_ptr<online::Role> NewRole(std::shared_ptr<pb::MsgPlayerData> data) {
  ASSERT_ON_TASK(RoleManagerTask(), "the role manager's task");
  auto r = std::make_shared<online::Role>();
  if (!data) data = std::make_shared<pb::MsgPlayerData>();
  r->Guid = data->guid();
  r->Acc = data->account();
  r->Data = std::move(data);
  createComps(*r);
  return r;
}

void createComps(online::Role& r) {
  ASSERT_ON_TASK(RoleManagerTask(), "the role manager's task");
  for (int t = static_cast<int>(online::ComponentKind::Hero); t < static_cast<int>(online::ComponentKind::Count); ++t) {
    const auto key = static_cast<online::ComponentKind>(t);
    switch (key) {
      case online::ComponentKind::Hero:
        r.Comps[key] = components::hero::NewComponent(r);
        break;
      case online::ComponentKind::Item:
        r.Comps[key] = components::item::NewComponent(r);
        break;
      case online::ComponentKind::Region:
        r.Comps[key] = components::region::NewComponent(r);
        break;
      default:
        break;
    }
  }
}

void GiveLoginGift(online::Role& r) {
  r.MarkChanged();
  components::item::AddGold(9999, pb::System, r);
  components::item::Add(4, 888, pb::System, r);
  components::hero::Add(101, r);
}

void GoOnline(const std::shared_ptr<online::Role>& r, const std::shared_ptr<online::Session>& ses) {
  if (!r || !ses) return;
  ASSERT_ON_TASK(ses.get(), "the session's loop");
  giveUpOtherRole(*r, ses);
  online::BindRole(r, ses);
  // The gift's notices go out before the login answer, which then shows the role with the gift.
  GiveLoginGift(*r);
  r->Send(pb::S2CLoginAck, loginAnswer(pb::LCSuccess, r.get()));
  com::log::Infof("[{}]{} online", r->Guid, r->Acc);
  ports().loadOfflineOps(r->Guid, ses->ID);
  tellCenter(pb::Gm2CtLogin, *r);
}

void AnswerReconnect(const std::shared_ptr<online::Role>& r, const std::shared_ptr<online::Session>& ses) {
  if (!ses) return;
  ASSERT_ON_TASK(ses.get(), "the session's loop");
  if (!r) {
    ses->Send(pb::S2CReConnAck, loginAnswer(pb::LCCanNotReConn, nullptr));
    ses->AskGatewayToKick();
    return;
  }
  giveUpOtherRole(*r, ses);
  online::BindRole(r, ses);
  r->Send(pb::S2CReConnAck, loginAnswer(pb::LCSuccess, r.get()));
  tellCenter(pb::Gm2CtLogin, *r);
}

void GoOffline(const std::shared_ptr<online::Role>& r) {
  if (!r) return;
  ports().save(*r);
  std::shared_ptr<online::Session> ses = r->BoundSession.lock();
  // Unbound before the manager hears of it: once told, the manager may hand the role to a
  // reconnecting session at once, and the role must not still point at this one then.
  online::UnbindRole(r, ses);
  if (const auto& f = roleOfflineFn()) {
    f(r->Acc, ses ? ses->ID : 0);
  } else {
    com::log::Warnf("[{}]{} offline: no role manager to tell", r->Guid, r->Acc);
  }
  tellCenter(pb::Gm2CtOffline, *r);
  com::log::Infof("[{}]{} offline", r->Guid, r->Acc);
}

void AddOfflineHook() { online::AddToDisconnectList(GoOffline); }

void SetOnRoleOffline(RoleOfflineFn f) { roleOfflineFn() = std::move(f); }

namespace testing {

Ports DefaultPorts() {
  return Ports{
      .save = [](online::Role& r) { role::QueueSave(r, SaveCause::Offline); },
      .loadOfflineOps = [](uint32_t roleGuid,
                           uint32_t sessionId) { offline_ops::OfflineOpManager().Load(roleGuid, sessionId); },
      .sendToCenter = [](uint32_t msgID, const google::protobuf::Message& msg) { game::bus::SendToCenter(msgID, msg); },
  };
}

Ports SetPorts(Ports p) { return std::exchange(ports(), std::move(p)); }

}  // namespace testing

}  // namespace game::logic::role
