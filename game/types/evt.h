// In-process events: how other tasks reach a role. An event is queued on a session and handled
// later on that session's loop through the event table.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace game::types {

class Role;

// Event types; the index into the event table.
enum GameEvent : int32_t {
  GEInit = 0,           // nobody posts it; no handler
  LoadRoleData = 1,     // role manager: a loaded role for the session (role set)
  ReConn = 2,           // role manager: reconnection, with the cached role or none
  KickOut = 3,          // drop the player
  RoleReLogin = 4,      // role manager: the account logged in elsewhere (MsgReLogin)
  SecLoop = 5,          // heartbeat task: the one-second tick, to every session
  GMOrder = 6,          // GM order for the bound role (MsgGMTask)
  BattleCreateAck = 7,  // handled by doing nothing
  BattleFinish = 8,     // battle result for the bound role (MsgBattleFinishData)
};

// One event, passed by value. Data is handed over, not copied: the poster must not change it after
// posting.
struct Evt {
  GameEvent Type = GEInit;
  std::shared_ptr<const google::protobuf::Message> Data;
  std::shared_ptr<Role> role;  // a role handed over with the event; not the session's bound role
};

// Posts to the session registered under `sesID`. True when such a session is registered, whether or
// not its queue took the event (a full queue drops it with a warning). Any task; never waits.
bool PostToSes(uint32_t sesID, Evt evt);

// Posts to the session the role `roleGuid` is bound to. When the role has no binding or that session
// has gone, or when that session's queue cannot take it, the event goes to the offline-operation
// manager instead (see SetOfflineEvtPoster), to be delivered at the role's next login. Any task; waits only while the offline manager's queue
// is full.
void PostEvt(uint32_t roleGuid, Evt evt);

// Posts to every registered session; a full queue drops the event for that session only. Sessions
// registered or removed meanwhile may or may not get it. Any task; never waits.
void PostEvtToAllOnline(const Evt& evt);

// The offline-operation manager's entry point for events no session took (a request of kind Add
// with the event and the guid); may wait while that manager's queue is full.
using OfflineEvtPoster = std::function<void(Evt evt, uint32_t roleGuid)>;

// Installs the offline hand-over. Start-up only, before anything posts; nullptr restores the
// default, which logs the event at warning level and drops it.
void SetOfflineEvtPoster(OfflineEvtPoster poster);

}  // namespace game::types
