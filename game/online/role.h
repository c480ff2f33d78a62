// The role record: a player character held in memory, its components and its gateway session.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "game/online/events.h"

#include "pb/msg_fight.pb.h"
#include "pb/msg_player.pb.h"

namespace game::online {

class Session;
class Role;

// Key of a component in the role's component map (in memory only; never stored or sent).
enum class ComponentKind : int32_t {
  Hero = 0,    // heroes
  Item = 1,    // items
  Region = 2,  // regions
  Count = 3,   // the number of component kinds; no component has this key
};

// A component. The role asks nothing of it; a component may in addition offer ICompClientView and/or
// ICompSecondTick, found per component at run time.
class IComp {
 public:
  virtual ~IComp() = default;
};

// Optional capability: adjust the client view of the role's data.
class ICompClientView {
 public:
  virtual ~ICompClientView() = default;
  virtual void AdjustClientView(pb::MsgPlayerData& msg, Role& r) = 0;
};

// Optional capability: per-second work.
class ICompSecondTick {
 public:
  virtual ~ICompSecondTick() = default;
  virtual void SecondTick(Role& r) = 0;
};

// Owned by the role manager's cache; a bound session holds a second reference. Read and changed only
// on the loop of the session it is bound to (checked in debug and sanitizer builds); unbound, only
// the role manager holds it.
class Role : public std::enable_shared_from_this<Role> {
 public:
  std::string Acc;                                        // account name, the cache key
  uint32_t Guid = 0;                                      // role guid
  std::weak_ptr<Session> BoundSession;                    // bound session; empty while offline. Its loop.
  std::map<ComponentKind, std::shared_ptr<IComp>> Comps;  // the role's components
  std::shared_ptr<pb::MsgPlayerData> Data;                // what is saved and shown to the client
  std::shared_ptr<pb::MsgBattleStartData> Battle;         // the local battle, if any; not saved
  int64_t OwnerClaim = 0;  // this server's claim on the role when it was loaded (0: none); its saves carry it

  // The component stored under `t`, or nullptr. Session's loop.
  IComp* GetComp(ComponentKind t) const;
  // The same, as the component's own type; nullptr when absent or of another type.
  template <class T>
  T* GetComp(ComponentKind t) const {
    return dynamic_cast<T*>(GetComp(t));
  }

  // Queues one envelope for the role's player on its session; an unbound role drops it without a
  // log line. No body: pass nothing or nullptr. Session's loop (it reads BoundSession, which a hand-over
  // reassigns there); never waits. Other tasks reach a player through its session (PostToSession).
  void Send(uint32_t msgID, const google::protobuf::Message* msg = nullptr) const;
  void Send(uint32_t msgID, const google::protobuf::Message& msg) const { Send(msgID, &msg); }

  // Runs every operation of the disconnect list (AddToDisconnectList) with this role, in list order.
  // Called by the session when it closes with this role bound. Session's loop.
  void onDisconnect();

  // The client view: a copy of Data, then AdjustClientView of each component offering it. Changing the
  // view never changes the role. Session's loop.
  pb::MsgPlayerData ClientView();

  // The per-second tick: SecondTick of each component offering it. Session's loop.
  void SecondTick();

  // ---- Write-behind saving. Session's loop (the role manager's for a role no session holds).

  // Records that Data changed; the role is saved within the save interval. Every path that
  // changes Data calls it.
  void MarkChanged();
  // Records a bus message applied to the role; it is written with the role's next save and
  // finished towards the bus after that. Marks the role changed.
  void AddGrant(std::shared_ptr<Grant> g);
  // True when Data changed since the last snapshot was taken.
  bool Changed() const { return changedSinceMs_ != 0; }
  // Steady-clock milliseconds of the first change not yet in a snapshot; 0 when none.
  int64_t ChangedSinceMs() const { return changedSinceMs_; }
  // The role is being snapshotted: hands over the unsaved grants and counts the role as saved.
  std::vector<std::shared_ptr<Grant>> TakeUnsavedGrants();
  // Snapshots taken so far; a later snapshot of the role is newer.
  uint64_t SnapshotSeq() const { return snapshotSeq_; }
  // Records that the stored event of row `uid` was applied; false when it was already (a second
  // load of the store before the first one's save was written).
  bool NoteStoredOp(const std::string& uid) { return appliedStoredOps_.insert(uid).second; }

  ~Role();

 private:
  // Checks (debug and sanitizer builds) that a bound role is used on its session's loop.
  void assertOnOwner() const;

  int64_t changedSinceMs_ = 0;
  uint64_t snapshotSeq_ = 0;
  std::vector<std::shared_ptr<Grant>> unsavedGrants_;
  std::unordered_set<std::string> appliedStoredOps_;
};

// Roles with changes not yet in a snapshot, over the process. Any task; never waits.
int64_t ChangedRoles();
// Steady-clock milliseconds now, as ChangedSinceMs counts them. Any task.
int64_t SteadyMs();

}  // namespace game::online
