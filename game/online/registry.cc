/*
 * Keeps the process-wide tables behind session lookup: sessions by ID, session IDs by role guid,
 * an open count and a list of close operations. NewSession enters a session in the first table and
 * the count, and Session::OnClose runs the close operations before undoing both. The guid table
 * yields only an ID, so reaching a role's session takes a second lookup through FindSession, and
 * either step can come up empty.
 */
#include "game/online/registry.h"

#include <atomic>
#include <vector>

#include "com/util/owner.h"
#include "game/online/concurrent_map.h"
#include "game/online/role.h"
#include "game/online/session.h"

namespace game::online {

namespace {

std::atomic<uint32_t> lastSessionId{0};
std::atomic<int32_t> openSessions{0};

ConcurrentMap<uint32_t, std::shared_ptr<Session>>& sessionsById() {
  static auto* m = new ConcurrentMap<uint32_t, std::shared_ptr<Session>>;
  return *m;
}

ConcurrentMap<uint32_t, uint32_t>& sessionIdByGuid() {
  static auto* m = new ConcurrentMap<uint32_t, uint32_t>;
  return *m;
}

// Written at start-up only, read afterwards without a lock.
std::vector<DisconnectFn>& disconnectList() {
  static auto* v = new std::vector<DisconnectFn>;
  return *v;
}

}  // namespace

std::shared_ptr<Session> NewSession(SessionStream* stream) {
  // fetch_add returns the value before the addition, so concurrent callers get different IDs: a
  // counter at 7 gives 8 to one and 9 to the next.
  const uint32_t id = lastSessionId.fetch_add(1) + 1;
  auto ses = std::make_shared<Session>(id, stream);
  registerSession(id, ses);
  countSessionOpened();
  return ses;
}

std::shared_ptr<Session> FindSession(uint32_t sessionId) { return sessionsById().Load(sessionId).value_or(nullptr); }

int32_t OpenSessionCount() { return openSessions.load(); }

std::optional<uint32_t> SessionIdOfGuid(uint32_t guid) { return sessionIdByGuid().Load(guid); }

void BindRole(const std::shared_ptr<Role>& role, const std::shared_ptr<Session>& ses) {
  ASSERT_ON_TASK(ses.get(), "the loop of the session the role is bound to");
  if constexpr (com::util::kOwnerChecks) {
    auto old = role->BoundSession.lock();
    ASSERT_OWNER(!old || old == ses, "a role bound to one session at a time (a hand-over unbinds it first)");
  }
  // This link is weak while the session's link to the role is shared, so the two don't keep each
  // other alive.
  role->BoundSession = ses;
  ses->Role = role;
  sessionIdByGuid().Store(role->Guid, ses->ID);
}

void UnbindRole(const std::shared_ptr<Role>& role, const std::shared_ptr<Session>& ses) {
  if (ses) ASSERT_ON_TASK(ses.get(), "the loop of the session the role leaves");
  role->BoundSession.reset();
  if (ses) ses->Role.reset();
  // Deletes by guid whatever session ID is stored, so a hand-over must unbind before it binds; the
  // reverse order would erase the new mapping.
  sessionIdByGuid().Delete(role->Guid);
}

QueueDepths SumSessionQueues() {
  QueueDepths sum;
  // Each session is read under its own lock, one after another, so the sum isn't a snapshot of a
  // single moment.
  forEachSession([&](const std::shared_ptr<Session>& s) {
    const QueueDepths one = s->QueueLengths();
    sum.send += one.send;
    sum.evt += one.evt;
  });
  return sum;
}

void AddToDisconnectList(DisconnectFn f) { disconnectList().push_back(std::move(f)); }

void registerSession(uint32_t sessionId, const std::shared_ptr<Session>& ses) { sessionsById().Store(sessionId, ses); }

void unregisterSession(uint32_t sessionId) { sessionsById().Delete(sessionId); }

void countSessionOpened() { openSessions.fetch_add(1); }

void countSessionClosed() { openSessions.fetch_sub(1); }

void forEachSession(const std::function<void(const std::shared_ptr<Session>&)>& f) {
  sessionsById().Range([&](const uint32_t&, const std::shared_ptr<Session>& s) { f(s); });
}

void runDisconnectList(const std::shared_ptr<Role>& role) {
  // An operation that throws ends the loop and the later ones don't run; Session::OnClose holds
  // the exception until the session is unregistered.
  for (const auto& f : disconnectList()) f(role);
}

}  // namespace game::online
