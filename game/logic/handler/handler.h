// Handlers of client messages and in-process events, registered at start-up.
#pragma once

namespace game::logic::handler {

// Registers the event handlers. Start-up only, before the stream server serves.
void RegisterEvtHandlers();

}  // namespace game::logic::handler
