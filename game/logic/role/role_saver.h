// Write-behind saving of roles. A role that changed is snapshotted on its own loop and handed to
// the saver, which feeds the write runner. Each role has at most one snapshot waiting: a newer one
// replaces it (and takes over its grants), so what waits is bounded by the number of roles and
// handing a snapshot over never waits, whatever the database does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "game/logic/role/role_db.h"
#include "game/online/events.h"

namespace game::online {
class Role;
}

namespace game::logic::role {

// Why a role was saved (the metrics count saves by cause).
enum class SaveCause : int {
  Interval = 0,  // it changed, and its turn in the save interval came
  Offline = 1,   // its session went away
  Grant = 2,     // another server's order or result was applied to it: saved at once
  Stop = 3,      // the process is stopping
};
const char* SaveCauseName(SaveCause c);

// One role's state at one moment, ready to be written.
struct RoleSnapshot {
  RoleInDb row;
  int64_t claim = 0;                                   // the claim the role was loaded under (see RoleOwner)
  std::vector<std::shared_ptr<online::Grant>> grants;  // written in the same transaction
  SaveCause cause = SaveCause::Interval;
  int64_t changedSinceMs = 0;  // steady milliseconds of the oldest change it holds
};

// From now on saves of roles going offline count as saves at stop. Any task.
void SetStopping();

// Takes the role's snapshot now (its encoded data and its grants not yet saved) and hands it to
// the saver; the role counts as saved from here. Later changes to the role are not in it. Session's
// loop (the role manager's task for a role no session holds); never waits.
void QueueSave(online::Role& r, SaveCause cause);

// Saves the role when it has changes and its turn has come: each role has a slot in every save
// interval (its guid modulo the interval, in wall-clock seconds), so saves spread evenly over the
// interval; a role that missed its slot is saved once its oldest change is an interval old.
// Nothing happens with a save interval of 0. Session's loop, once a second.
void SaveIfDue(online::Role& r);

class RoleSaver {
 public:
  // Hands one write task to the write runner; may wait (only the saver's own task calls it).
  using Writer = std::function<void(std::unique_ptr<com::database::db::IDBTask>)>;

  explicit RoleSaver(Writer w = nullptr);  // default: the process's write queue
  ~RoleSaver();
  RoleSaver(const RoleSaver&) = delete;
  RoleSaver& operator=(const RoleSaver&) = delete;

  // Queues a snapshot, replacing a waiting snapshot of the same role (whose grants it takes over).
  // Any task; never waits.
  void Put(RoleSnapshot s);

  // Waits until nothing is waiting or being written, at most until `deadline`. True when all was
  // written (or failed) in time. Any task but the saver's.
  bool Flush(std::chrono::steady_clock::time_point deadline);

  // Snapshots waiting or being written. Any task; never waits long.
  size_t Pending() const;
  // Seconds since the oldest change held by a waiting or in-flight snapshot; 0 when none. Any task.
  double OldestUnsavedSeconds() const;

 private:
  void run(std::stop_token st);
  void written(uint64_t ticket, bool ok);

  Writer writer_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable idle_;
  std::unordered_map<uint32_t, RoleSnapshot> waiting_;  // by guid
  std::deque<uint32_t> order_;                          // guids in the order they began to wait
  std::map<uint64_t, int64_t> inFlight_;                // ticket -> changedSinceMs
  uint64_t nextTicket_ = 0;
  std::jthread task_;
};

// The process's saver, started on first use. Any task.
RoleSaver& Saver();

}  // namespace game::logic::role
