#include "game/logic/role/role_saver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "com/log/log.h"
#include "game/online/role.h"
#include "game/setup/setup.h"

namespace game::logic::role {
namespace {

using namespace std::chrono_literals;

// Stands for the write runner: takes the saver's tasks, and writes them only when let.
struct Runner {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  std::vector<std::unique_ptr<DbSaveRole>> taken;      // written (done called) unless held
  std::vector<std::pair<uint32_t, uint32_t>> written;  // guid, level

  RoleSaver::Writer writer() {
    return [this](std::unique_ptr<com::database::db::IDBTask> t) {
      auto* s = dynamic_cast<DbSaveRole*>(t.get());
      if (s == nullptr) return;  // the hourly prune
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return open; });  // a full write queue: the saver's own task waits here
      written.emplace_back(s->data.Guid, s->data.Level);
      for (auto& g : s->grants) g->Durable();
      auto done = std::move(s->done);
      s->done = nullptr;
      lk.unlock();
      done(true);
    };
  }
  void setOpen(bool o) {
    {
      std::lock_guard lk(mu);
      open = o;
    }
    cv.notify_all();
  }
};

RoleSnapshot snap(uint32_t guid, uint32_t level, std::shared_ptr<online::Grant> g = nullptr) {
  RoleSnapshot s;
  s.row.Guid = guid;
  s.row.Acc = "acc" + std::to_string(guid);
  s.row.Level = level;
  if (g) s.grants.push_back(std::move(g));
  s.changedSinceMs = online::SteadyMs();
  return s;
}

// With the database stuck, handing over snapshots never waits, what waits is one snapshot per role
// (the newest), and the grants of replaced snapshots are written with the one that replaced them.
TEST(RoleSaver, AStuckDatabaseNeverStallsAPutAndKeepsOneSnapshotPerRole) {
  Runner run;
  run.setOpen(false);
  RoleSaver saver(run.writer());
  saver.Put(snap(1, 1));  // taken by the saver's task, which then waits on the runner
  while (saver.Pending() != 1) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);

  auto first = std::make_shared<com::util::Completion>();
  auto second = std::make_shared<com::util::Completion>();
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t level = 2; level <= 2000; ++level) {
    std::shared_ptr<online::Grant> g;
    if (level == 10) g = std::make_shared<online::Grant>("aaaaaaaaaaaaaaaa", first);
    if (level == 20) g = std::make_shared<online::Grant>("bbbbbbbbbbbbbbbb", second);
    saver.Put(snap(1 + level % 3, level, std::move(g)));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a put waited for the database";
  EXPECT_EQ(saver.Pending(), 4u) << "one in flight, and one waiting per role";
  EXPECT_FALSE(first->Peek());

  run.setOpen(true);
  ASSERT_TRUE(saver.Flush(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(saver.Pending(), 0u);
  std::lock_guard lk(run.mu);
  ASSERT_EQ(run.written.size(), 4u);
  EXPECT_EQ(run.written[0], (std::pair<uint32_t, uint32_t>{1, 1}));
  // The newest snapshot of each role, each role once.
  std::map<uint32_t, uint32_t> last;
  for (size_t i = 1; i < run.written.size(); ++i) last[run.written[i].first] = run.written[i].second;
  EXPECT_EQ(last, (std::map<uint32_t, uint32_t>{{1, 1998}, {2, 1999}, {3, 2000}}));
  EXPECT_EQ(first->Peek(), std::optional<bool>(true)) << "a replaced snapshot's grant rides on the newer one";
  EXPECT_EQ(second->Peek(), std::optional<bool>(true));
}

// Saves spread over the interval: each role has its slot, and one that missed it is saved once its
// oldest change is an interval old.
TEST(RoleSaver, SavesComeInTheRolesSlotOrWhenOverdue) {
  setup::Setup.SaveIntervalSec = 10;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto roleWithGuid = [](uint32_t guid) {
    auto r = std::make_shared<online::Role>();
    r->Guid = guid;
    r->Acc = "slot" + std::to_string(guid);
    r->Data = std::make_shared<pb::MsgPlayerData>();
    return r;
  };
  // A role whose slot is this second, and one whose slot is five seconds away.
  auto due = roleWithGuid(static_cast<uint32_t>(now % 10) + 1000);
  auto later = roleWithGuid(static_cast<uint32_t>((now + 5) % 10) + 1000);
  auto unchanged = roleWithGuid(static_cast<uint32_t>(now % 10) + 2000);
  due->MarkChanged();
  later->MarkChanged();
  SaveIfDue(*due);
  SaveIfDue(*later);
  SaveIfDue(*unchanged);
  if (static_cast<int64_t>(std::time(nullptr)) != now) GTEST_SKIP() << "the second turned meanwhile";
  EXPECT_FALSE(due->Changed()) << "saved in its slot";
  EXPECT_TRUE(later->Changed()) << "not its slot yet";
  EXPECT_EQ(unchanged->SnapshotSeq(), 0u) << "an unchanged role is not written";

  setup::Setup.SaveIntervalSec = 0;
  auto never = roleWithGuid(static_cast<uint32_t>(now % 10) + 3000);
  never->MarkChanged();
  SaveIfDue(*never);
  EXPECT_TRUE(never->Changed()) << "an interval of 0 saves only when the role goes offline";
  setup::Setup.SaveIntervalSec = 10;
}

}  // namespace
}  // namespace game::logic::role
