// The online registry: which sessions are open, which role guid is on which session, how many
// sessions are open, and what runs when a session with a role closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace game::online {

class Role;
class Session;
class SessionStream;

// Creates a session for a newly accepted stream: the next ID (the first session of the process gets
// 1; IDs are never reused, except after 4294967295 streams when the counter wraps), registered and
// counted at once. Any task; never waits.
std::shared_ptr<Session> NewSession(SessionStream* stream);

// The registered session with that ID, or nullptr. Any task; never waits.
std::shared_ptr<Session> GetRoleSes(uint32_t sesId);

// The number of open sessions, logged in or not (the heartbeat's RoleCnt). Any task; never waits.
int32_t GetRoleSesCnt();

// The session ID the role guid is bound to, if any (the binding may name a session that has gone).
// Any task; never waits.
std::optional<uint32_t> GetSesIDOfGuid(uint32_t guid);

// role.Ses = ses, ses.Role = role, and role.Guid -> ses.ID. Session's loop.
void BindRoleSess(const std::shared_ptr<Role>& role, const std::shared_ptr<Session>& ses);

// role.Ses = none, ses.Role = none (skipped when `ses` is null), and role.Guid unmapped.
// Session's loop.
void UnBindRoleSess(const std::shared_ptr<Role>& role, const std::shared_ptr<Session>& ses);

// Envelopes waiting in send queues and events waiting in event queues.
struct QueueLens {
  size_t send = 0;
  size_t evt = 0;
};

// Queue lengths summed over the registered sessions. Any task; takes each session's lock in turn.
QueueLens SumSessionQueues();

// An operation run with the role when its session closes.
using OfflineFunc = std::function<void(const std::shared_ptr<Role>& role)>;

// Appends to the disconnect list. Start-up only, before any stream is accepted.
void AddOfflineEvt(OfflineFunc f);

// ---- Internal to the registry and the session.

void addRoleSes(uint32_t sesId, const std::shared_ptr<Session>& ses);
void delRoleSes(uint32_t sesId);
void incRoleCnt();
void decRoleCnt();
// Calls f(session) for every registered session. Any task; never waits on a session.
void forEachRoleSes(const std::function<void(const std::shared_ptr<Session>&)>& f);
// Runs the disconnect list with `role`, in list order.
void runOfflineEvt(const std::shared_ptr<Role>& role);

}  // namespace game::online
