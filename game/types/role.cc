/*
 * Sends a role's messages through its weakly held session and runs its components: each pass walks
 * Comps and calls those that implement the interface it needs.
 */
#include "game/types/role.h"

#include "game/types/mgr.h"
#include "game/types/session.h"

namespace game::types {

IComp* Role::GetComp(TypeComp t) const {
  auto it = Comps.find(t);
  return it == Comps.end() ? nullptr : it->second.get();
}

void Role::Send(uint32_t msgID, const google::protobuf::Message* msg) const {
  // Without a live session the message is dropped silently.
  if (auto ses = Ses.lock()) ses->Send(msgID, msg);
}

// shared_from_this requires the role to be owned by a shared_ptr.
void Role::onDisconnect() { runOfflineEvt(shared_from_this()); }

pb::MsgPlayerData Role::makeMsgForCli() {
  pb::MsgPlayerData view;
  // Components edit this copy, so Data stays unchanged.
  if (Data) view = *Data;
  for (auto& [type, comp] : Comps) {
    if (auto* c = dynamic_cast<ICompChgData*>(comp.get())) c->ChangeForCli(view, *this);
  }
  return view;
}

void Role::SecLoop() {
  for (auto& [type, comp] : Comps) {
    if (auto* c = dynamic_cast<ICompSecLoop*>(comp.get())) c->SecLoop(*this);
  }
}

}  // namespace game::types
