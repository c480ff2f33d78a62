// A role's life: building it and its components from loaded data, going online on a session after
// a login (with the login gift and answer), answering a reconnection, and going offline when the
// session goes away (with a save).
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "game/online/role.h"
#include "pb/msg_player.pb.h"

namespace game::online {
class Session;
}

namespace game::logic::role {

// A new role from loaded data (Guid and Acc from it, no session, no battle) with all three
// components built; absent data gives an empty role. Role manager's task, before the role is
// handed to a session.
std::shared_ptr<online::Role> NewRole(std::shared_ptr<pb::MsgPlayerData> data);

// Builds the components of kinds Hero, Item and Region in that order; afterwards the role has all three
// and its data has Heros, Items and FB. Role manager's task.
void createComps(online::Role& r);

// The grant of every login: 9999 gold, 888 of item 4 and one hero of configuration 101, each with
// its own notice to the player. Session's loop.
void GiveLoginGift(online::Role& r);

// The role goes online on `ses` after a login: bound to it, given the login gift, answered with
// S2CLoginAck (success and the role's view) after the gift's notices, its stored offline
// operations loaded for this session, and the center told (Gm2CtLogin: guid, this server's ID).
// A role the session held before goes offline first (GoOffline), as when the session closes.
// Nothing happens when either is null. Session's loop.
void GoOnline(const std::shared_ptr<online::Role>& r, const std::shared_ptr<online::Session>& ses);

// The answer to a reconnection. With a role: bound to `ses` (a role the session held before goes
// offline first), answered with S2CReConnAck (success and the role's view) and the center told
// (Gm2CtLogin); no grant and no offline operations.
// Without one: S2CReConnAck with LCCanNotReConn and no player, then the kick (Gm2GtKickRole).
// Session's loop.
void AnswerReconnect(const std::shared_ptr<online::Role>& r, const std::shared_ptr<online::Session>& ses);

// The role's session went away: the role's save is queued, the role unbound (with no session, only
// its guid's binding is removed), then the role manager told and the center told (Gm2CtOffline).
// The role itself, with its data, components and battle, stays with the role manager. Runs from
// the session's disconnect list, on the session's loop.
void GoOffline(const std::shared_ptr<online::Role>& r);

// Appends GoOffline to the sessions' disconnect list. Start-up only, once, before any stream is
// accepted.
void AddOfflineHook();

// What going offline tells the role manager: the account, and the session the role was bound to
// (0 when none), so that a report arriving after the role was handed to another session can be
// recognised. Called on the session's loop; must not wait long.
using RoleOfflineFn = std::function<void(const std::string& acc, uint32_t sessionId)>;

// Installs the role manager's side of going offline. Start-up only. Without one, an offline role is
// logged at warning level and the manager hears nothing.
void SetOnRoleOffline(RoleOfflineFn f);

namespace testing {
// The rest of the server as going online and offline reaches it; by default the real queues and
// the bus. Tests replace them to watch the calls.
struct Ports {
  std::function<void(online::Role& r)> save;                                  // snapshot and queue the role's save
  std::function<void(uint32_t roleGuid, uint32_t sessionId)> loadOfflineOps;  // offline-operation Load
  std::function<void(uint32_t msgID, const google::protobuf::Message& msg)> sendToCenter;  // center
};
// The real ones.
Ports DefaultPorts();
// Replaces the ports and returns the previous ones. Only while no session runs these operations.
Ports SetPorts(Ports p);
}  // namespace testing

}  // namespace game::logic::role
