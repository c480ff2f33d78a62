// One live server per ID: a second process with the same ID would share the first one's
// subscription to its own topic (each getting part of the other's messages) and hand out guids
// from the same block.
#pragma once

namespace game::bus {

// Asks the bus daemons that the lookup daemons of Setup.NSQLookup list whether channel "gm" of
// topic "game<ID>" already has a consumer; if one has, logs at panic level naming the ID and the
// other consumer's address (the process ends like a failed start step). When the bus cannot be
// asked the start goes on with a warning. Start-up task, before Subscribe; bounded (a few
// seconds per daemon at most).
void RefuseDuplicateID();

}  // namespace game::bus
