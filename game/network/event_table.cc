/*
 * Keeps at most one handler for each event type and calls it with the session's currently bound
 * role. Registration writes slots and dispatch reads them with no lock, so registration must be
 * over before sessions run. A type without a handler yields an error value.
 */
#include "game/network/event_table.h"

#include <string>
#include <utility>

#include "com/util/owner.h"
#include "game/network/client_message_table.h"
#include "game/online/session.h"

namespace game::network {

EventTable eventTable(0xffff);

void EventTable::Register(int32_t id, EventHandlerFn handle) {
  // Of the 65535 slots the last is 65534; type 65535 or a negative one is dropped silently.
  if (id < 0 || static_cast<size_t>(id) >= handlers.size()) return;
  handlers[static_cast<size_t>(id)] = std::make_unique<EventHandler>(EventHandler{std::move(handle)});
}

const EventHandler* EventTable::getHandler(int32_t id) const {
  if (id < 0 || static_cast<size_t>(id) >= handlers.size()) return nullptr;
  const EventHandler* h = handlers[static_cast<size_t>(id)].get();
  // A slot holding an empty function counts as unregistered, since calling it would throw.
  if (h == nullptr || !h->handleFunc) return nullptr;
  return h;
}

com::util::Err EventTable::handle(const online::Event& e, const std::shared_ptr<online::Session>& s) const {
  ASSERT_ON_TASK(s.get(), "the session's loop");
  const EventHandler* h = getHandler(e.Type);
  if (h == nullptr) return std::string(errNoHandler);
  // A copy: the handler may unbind the role from the session while it runs.
  std::shared_ptr<online::Role> bound = s->Role;
  h->handleFunc(e, s, bound);
  return std::nullopt;
}

void RegisterEventHandler(int32_t msgID, EventHandlerFn handle) { eventTable.Register(msgID, std::move(handle)); }

}  // namespace game::network
