// Battles: local ones run through this server (create, enter, leave), the others by the fight
// center, which answers over the bus. Results of both reach the role as MsgBattleFinishData.
#include "game/bus/bus.h"
#include "game/logic/components/item/item.h"
#include "game/logic/components/region/region.h"
#include "game/logic/handler/handler.h"
#include "game/logic/role/role_manager.h"
#include "game/logic/role/role_saver.h"
#include "game/offline_ops/applied_bus_msgs.h"
#include "game/online/events.h"
#include "game/online/registry.h"
#include "game/online/role.h"
#include "game/online/session.h"
#include "game/setup/setup.h"
#include "pb/msg.pb.h"
#include "pb/msg_cfg_auto.pb.h"
#include "pb/msg_fight.pb.h"
#include "pb/msg_id_ser2cli.pb.h"
#include "pb/msg_id_ser2ser.pb.h"

namespace game::logic::handler {

namespace {

constexpr uint32_t retOK = 1;          // accepted
constexpr uint32_t retNoBattle = 101;  // the role has no local battle

// Built from DefaultPorts on first use and not freed. SetPorts swaps the content in place, so a
// reference obtained from handlerPorts sees the new ports after a swap.
testing::Ports& ports() {
  static auto* p = new testing::Ports(testing::DefaultPorts());
  return *p;
}

}  // namespace

void CreateBattle(const pb::MsgRegionList& regionCfg, online::Role& r, uint32_t regionID,
                  const google::protobuf::RepeatedField<uint32_t>& fighters) {
  auto start = std::make_shared<pb::MsgBattleStartData>();
  start->set_battleid(regionID);
  auto* me = start->add_roles();
  auto ses = r.BoundSession.lock();
  // BoundSession is a weak reference: if the session is gone, the record carries session id 0.
  me->set_sesid(ses ? ses->ID : 0);
  me->set_acc(r.Acc);
  me->set_guid(r.Guid);
  me->set_serverid(setup::Setup.ID);
  // Fixed stats for every fighter: the request's IDs are taken as they are.
  for (int i = 0; i < fighters.size(); ++i) {
    auto* f = me->add_fighters();
    f->set_id(fighters[i]);
    // The guid is the 1-based position in the request, unique within this record: fighters 7 and 9
    // get guids 1 and 2, and the same id listed twice still gives two distinct guids.
    f->set_guid(static_cast<uint32_t>(i + 1));
    f->set_atk(10);
    f->set_def(1);
    f->set_hp(100);
    f->set_maxhp(100);
    f->set_speed(800);
    f->set_visible(false);
  }
  // The size check is needed because mutable_fighters(0) must not be called on an empty list.
  if (me->fighters_size() > 0) me->mutable_fighters(0)->set_visible(true);

  // This path leaves r.Battle as it is. Enter and leave look at r.Battle alone, so a role with no
  // local battle gets retNoBattle from them while the fight center runs its battle.
  if (regionCfg.checktype() != 0) {
    ports().sendToFightCenter(pb::Gm2FcBattleCreateReq, *start);
    return;
  }
  // Takes the place of an earlier local battle, for which no result is sent.
  r.Battle = start;
  pb::MsgBattleCreateAck ack;
  *ack.mutable_btstart() = *start;
  ack.set_guid(0);
  r.Send(pb::BattleCreateAck, ack);
}

void FinishBattle(online::Role& r, pb::MsgBattleFinishData& data) {
  // Every result, won or lost, grants 100 of item 4.
  auto* reward = data.add_items();
  reward->set_mtype(pb::Good);
  reward->set_oriname(4);
  reward->set_count(100);
  // The reward is already in the list, so it is granted by the same loop as the received items and
  // the client sees it in the result.
  for (const auto& it : data.items()) {
    // The count is signed and cast to unsigned below, where -2 would turn into 4294967294. Entries
    // skipped here stay in the message sent to the client.
    if (it.mtype() != pb::Good || it.count() <= 0) continue;
    components::item::Add(static_cast<uint32_t>(it.oriname()), static_cast<uint32_t>(it.count()), pb::System, r);
  }
  pb::MsgBattleFinish msg;
  *msg.mutable_btfinish() = data;
  r.Send(pb::BattleFinish, msg);
}

void onBattleCreateReq(std::shared_ptr<pb::MsgBattleCreateReq> msg, const std::shared_ptr<online::Session>& s) {
  if (!msg || !s->Role) return;
  auto region = components::region::CfgRegion(msg->battleid());
  // An unknown region or an empty fighter list ends the request without an answer.
  if (!region || msg->fighters().empty()) return;
  CreateBattle(*region, *s->Role, msg->battleid(), msg->fighters());
}

void onBattleEnterReq(std::shared_ptr<pb::MsgBattleEnterReq>, const std::shared_ptr<online::Session>& s) {
  if (!s->Role) return;
  pb::MsgBattleEnterAck ack;
  // Holding a local battle is the whole condition. Nothing in the request is read, so a null
  // message makes no difference.
  if (s->Role->Battle) {
    ack.set_retcode(retOK);
    s->Role->Send(pb::BattleEnterAck, ack);
    s->Role->Send(pb::BattleStart, pb::MsgBattleStart());
    return;
  }
  ack.set_retcode(retNoBattle);
  s->Send(pb::BattleEnterAck, ack);
}

void onBattleLeaveReq(std::shared_ptr<pb::MsgBattleLeaveReq> msg, const std::shared_ptr<online::Session>& s) {
  const auto& r = s->Role;
  if (!r) return;
  pb::MsgBattleLeaveAck ack;
  if (!r->Battle) {
    ack.set_retcode(retNoBattle);
    s->Send(pb::BattleLeaveAck, ack);
    return;
  }
  ack.set_retcode(retOK);
  r->Send(pb::BattleLeaveAck, ack);
  pb::MsgBattleFinishData data;
  // The winner is passed on in the result and does not change the reward; a null message counts as
  // winner 0.
  data.set_winner(msg ? msg->winner() : 0);
  FinishBattle(*r, data);
  // FinishBattle does not clear the battle, so it is done here. A repeated leave then gets
  // retNoBattle and no second reward.
  r->Battle = nullptr;
}

void onBattleCreateAck(std::shared_ptr<pb::MsgBattleStartData> data, uint16_t) {
  if (!data) return;
  pb::MsgBattleCreateAck ack;
  *ack.mutable_btstart() = *data;
  // Each session gets its own role's guid: the message is encoded as it is queued.
  for (const auto& entry : data->roles()) {
    auto ses = online::FindSession(entry.sesid());
    // An entry whose session is not found is skipped, and the entries after it are still served.
    if (!ses) continue;
    ack.set_guid(entry.guid());
    ses->Send(pb::BattleCreateAck, ack);
  }
}

com::mq::Outcome onBattleFinish(std::shared_ptr<pb::MsgBattleFinishData> data, uint16_t, const com::mq::Delivery& d) {
  if (!data) return com::mq::Outcome::Finish();
  // Read before data is moved into the event: the order in which call arguments are evaluated is
  // unspecified, so reading it inside the call could meet an emptied pointer.
  const uint32_t guid = data->guid();
  return TakeGrant(d, guid, online::Event{online::BattleFinish, std::move(data), nullptr, nullptr});
}

void onBattleFinishEvent(const online::Event& e, const std::shared_ptr<online::Session>& s,
                         const std::shared_ptr<online::Role>& bound) {
  auto data = std::dynamic_pointer_cast<const pb::MsgBattleFinishData>(e.Data);
  if (!data) return;
  if (!bound) {
    RerouteWithoutRole(e, *s, data->guid());
    return;
  }
  // Has to come before FinishBattle: it notes a stored event's uid on the role, so a second
  // delivery stops here without granting the reward again.
  if (AlreadyApplied(e, *bound)) return;
  pb::MsgBattleFinishData mine = *data;  // event data is shared: the reward is added to a copy
  FinishBattle(*bound, mine);
  // Comes after FinishBattle so that the snapshot taken for the save holds the reward together
  // with its grant.
  SettleGrant(e, *bound);
}

namespace testing {
// The lambdas forward when they are called, so building the ports does not itself touch the bus,
// the database or the role manager.
Ports DefaultPorts() {
  Ports p;
  p.sendToFightCenter = [](uint32_t id, const google::protobuf::Message& m) { bus::SendToFightCenter(id, m); };
  p.sendToManage = [](uint32_t id, const google::protobuf::Message& m) { bus::SendToManage(id, m); };
  p.wasApplied = [](std::string_view id) { return offline_ops::WasApplied(id); };
  p.grantsOpen = [] { return offline_ops::GrantsOpen(); };
  p.saveNow = [](online::Role& r) { role::QueueSave(r, role::SaveCause::Grant); };
  p.roles = []() -> role::RoleMgr& { return role::RoleManager(); };
  return p;
}
Ports SetPorts(Ports p) {
  // After the swap p holds the previous ports, which lets a caller put them back later.
  std::swap(ports(), p);
  return p;
}
}  // namespace testing

// Shared with gm.cc.
const testing::Ports& handlerPorts() { return ports(); }

}  // namespace game::logic::handler
