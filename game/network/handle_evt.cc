/*
 * Routes an event to the one handler stored for its type, passing along the session and the role
 * bound to it at that moment. The table is filled through the registration function at start-up
 * and then read without a lock. An unknown type is reported to the caller as an error.
 */
#include "game/network/handle_evt.h"

#include <string>
#include <utility>

#include "com/util/owner.h"
#include "game/network/handle_climsg.h"
#include "game/online/session.h"

namespace game::network {

evtRoute evtHandle(0xffff);

void evtRoute::Register(int32_t id, EvtHandleFunc df) {
  if (id < 0 || static_cast<size_t>(id) >= handlers.size()) return;
  handlers[static_cast<size_t>(id)] = std::make_unique<evtHandler>(evtHandler{std::move(df)});
}

const evtHandler* evtRoute::getHandler(int32_t id) const {
  // Negative types are refused before the cast, so the index below is within the vector.
  if (id < 0 || static_cast<size_t>(id) >= handlers.size()) return nullptr;
  const evtHandler* h = handlers[static_cast<size_t>(id)].get();
  if (h == nullptr || !h->handleFunc) return nullptr;
  return h;
}

com::util::Err evtRoute::handle(const online::Evt& e, const std::shared_ptr<online::Session>& s) const {
  ASSERT_ON_TASK(s.get(), "the session's loop");
  const evtHandler* h = getHandler(e.Type);
  if (h == nullptr) return std::string(errAPINotFind);
  // A copy: the handler may unbind the role from the session while it runs.
  std::shared_ptr<online::Role> bound = s->Role;
  // An exception from the handler leaves through here; nullopt means that it returned normally.
  h->handleFunc(e, s, bound);
  return std::nullopt;
}

void RegisterEvtHandle(int32_t msgID, EvtHandleFunc df) { evtHandle.Register(msgID, std::move(df)); }

}  // namespace game::network
