/*
 * Turns a changed role into a snapshot on the caller's thread and writes it from one background
 * task, so game loops are not held up by the database. SaveIfDue decides when, QueueSave takes the
 * snapshot, and Put files it by guid, merging it into one already waiting. The task moves each
 * snapshot from waiting_ to inFlight_ and passes it to the writer, whose completion callback
 * removes it again. Flush, Pending and the age gauge read both containers under mu_.
 */
#include "game/logic/role/role_saver.h"

#include <atomic>
#include <chrono>
#include <ctime>

#include "com/log/log.h"
#include "com/metrics/metrics.h"
#include "com/util/owner.h"
#include "game/offline_ops/applied_bus_msgs.h"
#include "game/online/role.h"
#include "game/setup/setup.h"

namespace game::logic::role {

namespace db = com::database::db;

namespace {

auto& savesByCause = com::metrics::Default().AddCounterFamily("game_role_saves_total",
                                                              "Role saves written, by what caused them.", {"cause"});
auto& saveFailures =
    com::metrics::Default().AddCounter("game_role_save_failures_total", "Role saves that could not be written.");

// How often the records of applied bus messages are pruned.
constexpr std::chrono::hours kPurgeEvery{1};

std::atomic<bool> stopping{false};

}  // namespace

// These strings become the metric's cause label, so changing one starts a new series.
const char* SaveCauseName(SaveCause c) {
  switch (c) {
    case SaveCause::Interval:
      return "interval";
    case SaveCause::Offline:
      return "offline";
    case SaveCause::Grant:
      return "grant";
    case SaveCause::Stop:
      return "stop";
  }
  return "unknown";
}

void SetStopping() { stopping.store(true, std::memory_order_relaxed); }

void QueueSave(online::Role& r, SaveCause cause) {
  if (cause == SaveCause::Offline && stopping.load(std::memory_order_relaxed)) cause = SaveCause::Stop;
  // Read before the snapshot is taken, because the role counts as saved afterwards.
  const int64_t since = r.ChangedSinceMs();
  auto row = RowOf(r);
  auto grants = r.TakeUnsavedGrants();
  if (!row) {
    // Nothing can be written; the grants report failure and their messages come again.
    saveFailures.Inc();
    return;
  }
  // With no recorded change time the current time is used, since OldestUnsavedSeconds treats 0 as
  // "none".
  Saver().Put(RoleSnapshot{.row = std::move(*row),
                           .claim = r.OwnerClaim,
                           .grants = std::move(grants),
                           .cause = cause,
                           .changedSinceMs = since != 0 ? since : online::SteadyMs()});
}

void SaveIfDue(online::Role& r) {
  const int64_t interval = setup::Setup.SaveIntervalSec;
  if (interval <= 0 || !r.Changed()) return;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // With an interval of 10, guid 1003 gets the seconds whose remainder is 3.
  const bool slot = now % interval == static_cast<int64_t>(r.Guid % static_cast<uint64_t>(interval));
  const bool overdue = online::SteadyMs() - r.ChangedSinceMs() >= interval * 1000;
  if (slot || overdue) QueueSave(r, SaveCause::Interval);
}

RoleSaver::RoleSaver(Writer w) : writer_(std::move(w)) {
  if (!writer_) writer_ = [](std::unique_ptr<db::IDBTask> t) { db::Write(std::move(t)); };
  task_ = std::jthread([this](std::stop_token st) { run(st); });
}

// Waiting snapshots are not drained: the task returns once it sees the stop request. Flush first
// if they must be written, and because completion callbacks use this object.
RoleSaver::~RoleSaver() {
  task_.request_stop();
  cv_.notify_all();
  // Joins the thread while the mutex and containers it uses still exist.
  task_ = {};
}

void RoleSaver::Put(RoleSnapshot s) {
  {
    std::lock_guard lk(mu_);
    auto [it, fresh] = waiting_.try_emplace(s.row.Guid);
    if (fresh) {
      it->second = std::move(s);
      // A replaced snapshot keeps its guid's place in order_, so a role that changes often does
      // not lose its turn.
      order_.push_back(it->first);
    } else {
      // The newer snapshot wins; it carries the older one's grants and its older change time.
      RoleSnapshot& old = it->second;
      for (auto& g : s.grants) old.grants.push_back(std::move(g));
      old.row = std::move(s.row);
      old.claim = s.claim;
      old.cause = s.cause;
      // Changes from 5000 and 8000 merge to 5000, so replacement never makes unsaved data look
      // younger.
      old.changedSinceMs = std::min(old.changedSinceMs, s.changedSinceMs);
    }
  }
  cv_.notify_one();
}

void RoleSaver::run(std::stop_token st) {
  com::util::TaskScope task(this);
  auto nextPurge = std::chrono::steady_clock::now();
  for (;;) {
    RoleSnapshot snap;
    uint64_t ticket = 0;
    {
      std::unique_lock lk(mu_);
      cv_.wait_until(lk, st, nextPurge, [&] { return !order_.empty(); });
      if (st.stop_requested()) return;
      if (order_.empty()) {
        // The writer may block, and Put needs this mutex.
        lk.unlock();
        // Only once the database is open; a server still starting has nothing to prune.
        if (db::Mgr().Ready()) writer_(std::make_unique<offline_ops::PurgeAppliedBusMsgsTask>());
        nextPurge = std::chrono::steady_clock::now() + kPurgeEvery;
        continue;
      }
      const uint32_t guid = order_.front();
      order_.pop_front();
      auto it = waiting_.find(guid);
      snap = std::move(it->second);
      waiting_.erase(it);
      // A guid would not do as key: a role can be queued again while its earlier write is still in
      // flight.
      ticket = ++nextTicket_;
      // Done under the same lock as the erase, so Flush cannot find both containers empty in
      // between.
      inFlight_.emplace(ticket, snap.changedSinceMs);
    }
    auto task = std::make_unique<DbSaveRole>(std::move(snap.row));
    task->claim = snap.claim;
    task->grants = std::move(snap.grants);
    const SaveCause cause = snap.cause;
    task->done = [this, ticket, cause](bool ok) {
      if (ok) {
        savesByCause.With({SaveCauseName(cause)}).Inc();
      } else {
        saveFailures.Inc();
      }
      written(ticket, ok);
    };
    // May wait while the write queue is full: this task serves no player.
    writer_(std::move(task));
  }
}

// A failed write leaves inFlight_ too, so Flush does not wait on it forever.
void RoleSaver::written(uint64_t ticket, bool) {
  {
    std::lock_guard lk(mu_);
    inFlight_.erase(ticket);
  }
  idle_.notify_all();
}

bool RoleSaver::Flush(std::chrono::steady_clock::time_point deadline) {
  ASSERT_NOT_ON_TASK(this, "the saver's task (it would wait for itself)");
  std::unique_lock lk(mu_);
  // Snapshots put during the wait count as well and can prolong it.
  return idle_.wait_until(lk, deadline, [&] { return waiting_.empty() && inFlight_.empty(); });
}

size_t RoleSaver::Pending() const {
  std::lock_guard lk(mu_);
  return waiting_.size() + inFlight_.size();
}

double RoleSaver::OldestUnsavedSeconds() const {
  int64_t oldest = 0;
  {
    std::lock_guard lk(mu_);
    // Changes at 9000 and 7000 give 7000; at steady time 12000 the result is 5.0 seconds.
    for (const auto& [t, since] : inFlight_) oldest = oldest == 0 ? since : std::min(oldest, since);
    for (const auto& [g, s] : waiting_) oldest = oldest == 0 ? s.changedSinceMs : std::min(oldest, s.changedSinceMs);
  }
  if (oldest == 0) return 0;
  return static_cast<double>(online::SteadyMs() - oldest) / 1000.0;
}

RoleSaver& Saver() {
  // Never destroyed: sessions may hand over snapshots while the process exits.
  static auto* saver = new RoleSaver();
  // The static initializer registers the gauges once, even when several threads make the first
  // call.
  static const bool metrics = [] {
    auto& m = com::metrics::Default();
    m.AddGaugeFunc("game_role_changes_unsaved",
                   "Roles with changes not yet written: changed on their loop, or snapshotted and waiting.",
                   [] { return static_cast<double>(online::ChangedRoles() + static_cast<int64_t>(saver->Pending())); });
    m.AddGaugeFunc("game_role_unsaved_oldest_seconds",
                   "Age of the oldest change handed to the saver and not yet written.",
                   [] { return saver->OldestUnsavedSeconds(); });
    return true;
  }();
  (void)metrics;
  return *saver;
}

}  // namespace game::logic::role
