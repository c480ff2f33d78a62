// The event table: every event posted to a session is dispatched by its type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "com/util/error.h"
#include "game/online/events.h"

namespace game::online {
class Role;
class Session;
}  // namespace game::online

namespace game::network {

// Handles one event on the session it was posted to; `bound` is the role bound to that session at
// dispatch (or none), distinct from the role the poster put into the event. Runs on the session's
// loop.
using EventHandlerFn = std::function<void(const online::Event& e, const std::shared_ptr<online::Session>& s,
                                          const std::shared_ptr<online::Role>& bound)>;

struct EventHandler {
  EventHandlerFn handleFunc;
};

class EventTable {
 public:
  // A table of `size` empty slots.
  explicit EventTable(size_t size) : handlers(size) {}

  // Stores a handler in slot `id`, replacing any earlier one; an id outside the table is ignored.
  // Start-up only.
  void Register(int32_t id, EventHandlerFn handle);

  // The handler in slot `id`, or nullptr when outside the table or empty. Any task; never waits.
  const EventHandler* getHandler(int32_t id) const;

  // Calls the handler of e.Type with the event, the session and its bound role; errNoHandler when
  // there is none. Writes no log line; exceptions from the handler pass through. Session's loop.
  com::util::Err handle(const online::Event& e, const std::shared_ptr<online::Session>& s) const;

  std::vector<std::unique_ptr<EventHandler>> handlers;
};

// 65535 slots: event types 0 to 65534. Filled during start-up, read-only afterwards.
extern EventTable eventTable;

// Registers the handler of an event type (GameEvent). A second registration replaces the first.
// Start-up only, before the stream server serves.
void RegisterEventHandler(int32_t msgID, EventHandlerFn handle);

}  // namespace game::network
