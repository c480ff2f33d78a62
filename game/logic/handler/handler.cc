#include "game/logic/handler/handler.h"

#include "game/network/handle_evt.h"
#include "game/types/evt.h"
#include "game/types/role.h"
#include "game/types/session.h"

namespace game::logic::handler {

namespace {

// The once-a-second tick reaches every session; one without a role ignores it.
void onSecLoop(const types::Evt&, const std::shared_ptr<types::Session>&, const std::shared_ptr<types::Role>& bound) {
  if (bound) bound->SecLoop();
}

// Closes the session towards the gateway.
void onKickOut(const types::Evt&, const std::shared_ptr<types::Session>& s, const std::shared_ptr<types::Role>&) {
  s->Close();
}

// Nothing to do: the battle's start reaches the client with the fight center's answer.
void onEvtBattleCreateAck(const types::Evt&, const std::shared_ptr<types::Session>&,
                          const std::shared_ptr<types::Role>&) {}

}  // namespace

void RegisterEvtHandlers() {
  network::RegisterEvtHandle(types::KickOut, onKickOut);
  network::RegisterEvtHandle(types::SecLoop, onSecLoop);
  network::RegisterEvtHandle(types::BattleCreateAck, onEvtBattleCreateAck);
}

}  // namespace game::logic::handler
