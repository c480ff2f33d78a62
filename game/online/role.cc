/*
 * Implements the role's change tracking and its calls into components and the bound session. A
 * change stamps the role and raises a process-wide count; taking the unsaved grants for a snapshot
 * clears the stamp and lowers the count again.
 */
#include "game/online/role.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "com/util/owner.h"
#include "game/online/registry.h"
#include "game/online/session.h"

namespace game::online {

namespace {
// Equals the number of roles whose changedSinceMs_ is nonzero, so each switch between zero and
// nonzero must adjust it exactly once.
std::atomic<int64_t> changedRoles{0};
}  // namespace

int64_t ChangedRoles() { return changedRoles.load(std::memory_order_relaxed); }

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() +
         1;  // never 0, which means "no change"
}

void Role::assertOnOwner() const {
  if constexpr (com::util::kOwnerChecks) {
    if (auto ses = BoundSession.lock()) ASSERT_ON_TASK(ses.get(), "the loop of the role's session");
  }
}

Role::~Role() {
  // A role destroyed with changes pending would otherwise stay in the count for good.
  if (changedSinceMs_ != 0) changedRoles.fetch_sub(1, std::memory_order_relaxed);
}

void Role::MarkChanged() {
  assertOnOwner();
  // The first change keeps its stamp: changes at 1000 and 1400 leave 1000, so the age is that of
  // the oldest unsaved change.
  if (changedSinceMs_ != 0) return;
  changedSinceMs_ = SteadyMs();
  changedRoles.fetch_add(1, std::memory_order_relaxed);
}

void Role::AddGrant(std::shared_ptr<Grant> g) {
  assertOnOwner();
  // A null grant is not stored, but the role is still marked changed.
  if (g) unsavedGrants_.push_back(std::move(g));
  MarkChanged();
}

std::vector<std::shared_ptr<Grant>> Role::TakeUnsavedGrants() {
  assertOnOwner();
  if (changedSinceMs_ != 0) changedRoles.fetch_sub(1, std::memory_order_relaxed);
  changedSinceMs_ = 0;
  ++snapshotSeq_;
  return std::exchange(unsavedGrants_, {});
}

IComp* Role::GetComp(ComponentKind t) const {
  assertOnOwner();
  auto it = Comps.find(t);
  return it == Comps.end() ? nullptr : it->second.get();
}

void Role::Send(uint32_t msgID, const google::protobuf::Message* msg) const {
  assertOnOwner();
  if (auto ses = BoundSession.lock()) ses->Send(msgID, msg);
}

void Role::onDisconnect() {
  assertOnOwner();
  // shared_from_this needs a shared_ptr that already owns the role; Session::OnClose holds one
  // throughout the call.
  runDisconnectList(shared_from_this());
}

pb::MsgPlayerData Role::ClientView() {
  assertOnOwner();
  pb::MsgPlayerData view;
  if (Data) view = *Data;
  // Components run in key order on the same view, so Item sees what Hero adjusted.
  for (auto& [type, comp] : Comps) {
    if (auto* c = dynamic_cast<ICompClientView*>(comp.get())) c->AdjustClientView(view, *this);
  }
  return view;
}

void Role::SecondTick() {
  assertOnOwner();
  for (auto& [type, comp] : Comps) {
    if (auto* c = dynamic_cast<ICompSecondTick*>(comp.get())) c->SecondTick(*this);
  }
}

}  // namespace game::online
