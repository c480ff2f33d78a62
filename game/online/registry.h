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
std::shared_ptr<Session> FindSession(uint32_t sessionId);

// The number of open sessions, logged in or not (the heartbeat's RoleCnt). Any task; never waits.
int32_t OpenSessionCount();

// The session ID the role guid is bound to, if any (the binding may name a session that has gone).
// Any task; never waits.
std::optional<uint32_t> SessionIdOfGuid(uint32_t guid);

// role.BoundSession = ses, ses.Role = role, and role.Guid -> ses.ID. Session's loop.
void BindRole(const std::shared_ptr<Role>& role, const std::shared_ptr<Session>& ses);

// role.BoundSession = none, ses.Role = none (skipped when `ses` is null), and role.Guid unmapped.
// Session's loop.
void UnbindRole(const std::shared_ptr<Role>& role, const std::shared_ptr<Session>& ses);

// Envelopes waiting in send queues and events waiting in event queues.
struct QueueDepths {
  size_t send = 0;
  size_t evt = 0;
};

// Queue lengths summed over the registered sessions. Any task; takes each session's lock in turn.
QueueDepths SumSessionQueues();

// An operation run with the role when its session closes.
using DisconnectFn = std::function<void(const std::shared_ptr<Role>& role)>;

// Appends to the disconnect list. Start-up only, before any stream is accepted.
void AddToDisconnectList(DisconnectFn f);

// ---- Internal to the registry and the session.

void registerSession(uint32_t sessionId, const std::shared_ptr<Session>& ses);
void unregisterSession(uint32_t sessionId);
void countSessionOpened();
void countSessionClosed();
// Calls f(session) for every registered session. Any task; never waits on a session.
void forEachSession(const std::function<void(const std::shared_ptr<Session>&)>& f);
// Runs the disconnect list with `role`, in list order.
void runDisconnectList(const std::shared_ptr<Role>& role);

}  // namespace game::online
