#include "game/online/registry.h"

#include <atomic>
#include <vector>

#include "com/util/owner.h"
#include "game/online/concurrent_map.h"
#include "game/online/role.h"
#include "game/online/session.h"

namespace game::online {

namespace {

std::atomic<uint32_t> sessID{0};
std::atomic<int32_t> roleCnt{0};

ConcurrentMap<uint32_t, std::shared_ptr<Session>>& roleSes() {
  static auto* m = new ConcurrentMap<uint32_t, std::shared_ptr<Session>>;
  return *m;
}

ConcurrentMap<uint32_t, uint32_t>& guid2SesID() {
  static auto* m = new ConcurrentMap<uint32_t, uint32_t>;
  return *m;
}

// Written at start-up only, read afterwards without a lock.
std::vector<OfflineFunc>& offLineEvt() {
  static auto* v = new std::vector<OfflineFunc>;
  return *v;
}

}  // namespace

std::shared_ptr<Session> NewSession(SessionStream* stream) {
  const uint32_t id = sessID.fetch_add(1) + 1;
  auto ses = std::make_shared<Session>(id, stream);
  addRoleSes(id, ses);
  incRoleCnt();
  return ses;
}

std::shared_ptr<Session> GetRoleSes(uint32_t sesId) { return roleSes().Load(sesId).value_or(nullptr); }

int32_t GetRoleSesCnt() { return roleCnt.load(); }

std::optional<uint32_t> GetSesIDOfGuid(uint32_t guid) { return guid2SesID().Load(guid); }

void BindRoleSess(const std::shared_ptr<Role>& role, const std::shared_ptr<Session>& ses) {
  ASSERT_ON_TASK(ses.get(), "the loop of the session the role is bound to");
  if constexpr (com::util::kOwnerChecks) {
    auto old = role->Ses.lock();
    ASSERT_OWNER(!old || old == ses, "a role bound to one session at a time (a hand-over unbinds it first)");
  }
  role->Ses = ses;
  ses->Role = role;
  guid2SesID().Store(role->Guid, ses->ID);
}

void UnBindRoleSess(const std::shared_ptr<Role>& role, const std::shared_ptr<Session>& ses) {
  if (ses) ASSERT_ON_TASK(ses.get(), "the loop of the session the role leaves");
  role->Ses.reset();
  if (ses) ses->Role.reset();
  guid2SesID().Delete(role->Guid);
}

QueueLens SumSessionQueues() {
  QueueLens sum;
  forEachRoleSes([&](const std::shared_ptr<Session>& s) {
    const QueueLens one = s->QueueLengths();
    sum.send += one.send;
    sum.evt += one.evt;
  });
  return sum;
}

void AddOfflineEvt(OfflineFunc f) { offLineEvt().push_back(std::move(f)); }

void addRoleSes(uint32_t sesId, const std::shared_ptr<Session>& ses) { roleSes().Store(sesId, ses); }

void delRoleSes(uint32_t sesId) { roleSes().Delete(sesId); }

void incRoleCnt() { roleCnt.fetch_add(1); }

void decRoleCnt() { roleCnt.fetch_sub(1); }

void forEachRoleSes(const std::function<void(const std::shared_ptr<Session>&)>& f) {
  roleSes().Range([&](const uint32_t&, const std::shared_ptr<Session>& s) { f(s); });
}

void runOfflineEvt(const std::shared_ptr<Role>& role) {
  for (const auto& f : offLineEvt()) f(role);
}

}  // namespace game::online
