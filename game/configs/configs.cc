#include "game/configs/configs.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "com/log/log.h"
#include "com/metrics/metrics.h"
#include "game/bus/bus.h"
#include "pb/msg_config.pb.h"
#include "pb/msg_id_ser2ser.pb.h"

namespace game::configs {

namespace {

// The current store of one holder. A reader copies the pointer (one reference count increment)
// under a spin lock held for just that copy; a writer swaps it under the same lock and frees the
// old store after, outside it. (std::atomic<std::shared_ptr> of GCC 12 works the same way, but its
// load releases the lock with a relaxed store, which is a data race by the letter of the memory
// model and is reported by ThreadSanitizer.)
class StoreCell {
 public:
  // Any task; waits only for another task's pointer copy.
  StorePtr load() const {
    lock();
    StorePtr p = ptr_;
    unlock();
    return p;
  }
  // Any task; returns the previous store.
  StorePtr exchange(StorePtr p) {
    lock();
    ptr_.swap(p);
    unlock();
    return p;
  }

 private:
  void lock() const {
    for (int spins = 0; busy_.exchange(true, std::memory_order_acquire); ++spins) {
      while (busy_.load(std::memory_order_relaxed)) {
        if (++spins > 64) std::this_thread::yield();  // the holder was descheduled
      }
    }
  }
  void unlock() const { busy_.store(false, std::memory_order_release); }

  mutable std::atomic<bool> busy_{false};
  StorePtr ptr_;
};

com::metrics::CounterFamily& loads = com::metrics::Default().AddCounterFamily(
    "game_config_loads_total",
    "Configuration pushes applied (ok), refused (rejected) or dropped for a newer push (overtaken), by kind.",
    {"kind", "result"});

struct Holder {
  Holder(const char* finish, const char* kind)
      : finishLog(finish),
        ok(loads.With({kind, "ok"})),
        rejected(loads.With({kind, "rejected"})),
        overtaken(loads.With({kind, "overtaken"})) {}
  const char* finishLog;
  com::metrics::Counter& ok;
  com::metrics::Counter& rejected;
  com::metrics::Counter& overtaken;
  StoreCell value;
  // Pushes are numbered as they arrive; a build that finishes after a later push has been
  // published is dropped, so the holder ends with the newest configuration the manage server sent.
  std::atomic<uint64_t> arrived{0};
  std::mutex publishMu;
  uint64_t published = 0;  // under publishMu
};

// Process-wide and never destroyed: push tasks are detached and may still run while the process
// exits.
struct State {
  Holder main{"Config all load finish...", "main"};
  Holder activity{"yyact config all load finish...", "activity"};
  // Start-up rendezvous: Init waits here until both holders have a store.
  std::mutex loadMu;
  std::condition_variable loadCv;
  // Push tasks still running (for tests).
  std::mutex tasksMu;
  std::condition_variable tasksCv;
  int tasksRunning = 0;
  // Pushes are applied on the handler's own task instead (for tests and fuzzing).
  std::atomic<bool> applyOnCaller{false};
};

State& state() {
  static State* s = new State;
  return *s;
}

bool update(Holder& h, const pb::MsgOriginalCfgs& in, uint64_t seq) {
  std::shared_ptr<com::cfgs::ConfigStore> store = com::cfgs::NewCfgStore();
  if (auto err = com::cfgs::Reload(in, *store)) {
    // A push must never take a running server down: refuse it whole and keep what we have.
    com::log::Errorf("{}; configuration rejected, the current one stays", *err);
    h.rejected.Inc();
    return false;
  }
  StorePtr old;
  {
    std::lock_guard l(h.publishMu);
    if (seq < h.published) {
      com::log::Infof("configuration push {} was overtaken by push {}: dropped", seq, h.published);
      h.overtaken.Inc();
      return false;
    }
    h.published = seq;
    old = h.value.exchange(std::move(store));
  }
  com::log::Infof("{}", h.finishLog);
  h.ok.Inc();
  if (old == nullptr) {
    State& st = state();
    { std::lock_guard l(st.loadMu); }
    st.loadCv.notify_all();
  }
  return true;  // `old` goes here, or with its last reader
}

void startUpdate(Holder& h, std::shared_ptr<google::protobuf::Message> msg) {
  if (msg == nullptr) return;
  if (msg->GetDescriptor() != pb::MsgOriginalCfgs::descriptor()) {
    com::log::Errorf("configuration push carries {}, not pb.MsgOriginalCfgs: ignored",
                     msg->GetDescriptor()->full_name());
    return;
  }
  auto in = std::static_pointer_cast<const pb::MsgOriginalCfgs>(std::move(msg));
  uint64_t seq = ++h.arrived;
  State& st = state();
  {
    std::lock_guard l(st.tasksMu);
    ++st.tasksRunning;
  }
  auto run = [&h, &st, in = std::move(in), seq]() mutable {
    try {
      update(h, *in, seq);
    } catch (const std::exception& e) {
      com::log::Errorf("configuration push {} failed: {}", seq, e.what());
    }
    in.reset();  // nothing of the push outlives the count
    std::lock_guard l(st.tasksMu);
    if (--st.tasksRunning == 0) st.tasksCv.notify_all();
  };
  if (st.applyOnCaller.load()) {
    run();
    return;
  }
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::exception& e) {
    com::log::Errorf("configuration push {}: no task to apply it: {}", seq, e.what());
    std::lock_guard l(st.tasksMu);
    if (--st.tasksRunning == 0) st.tasksCv.notify_all();
  }
}

}  // namespace

StorePtr MainConfig() { return state().main.value.load(); }

StorePtr ActivityConfig() { return state().activity.value.load(); }

void Init() {
  game::bus::SendToManage(pb::Gm2MaConfigReq);
  game::bus::SendToManage(pb::Gm2MaConfigYYAct);
  com::log::Infof("Config all load begin...");
  State& st = state();
  std::unique_lock l(st.loadMu);
  st.loadCv.wait(l, [&st] { return st.main.value.load() != nullptr && st.activity.value.load() != nullptr; });
}

void RegisterConfigPushHandlers() {
  auto make = [] { return std::make_shared<pb::MsgOriginalCfgs>(); };
  game::bus::RegisterHandler(pb::MsgBroadcastCfgs, make, onMainConfigPush);
  game::bus::RegisterHandler(pb::MsgBroadcastYYAct, make, onActivityConfigPush);
}

void onMainConfigPush(std::shared_ptr<google::protobuf::Message> msg, uint16_t /*serverID*/) {
  startUpdate(state().main, std::move(msg));
}

void onActivityConfigPush(std::shared_ptr<google::protobuf::Message> msg, uint16_t /*serverID*/) {
  startUpdate(state().activity, std::move(msg));
}

bool UpdateMainConfig(const pb::MsgOriginalCfgs& in) {
  Holder& h = state().main;
  return update(h, in, ++h.arrived);
}

bool UpdateActivityConfig(const pb::MsgOriginalCfgs& in) {
  Holder& h = state().activity;
  return update(h, in, ++h.arrived);
}

namespace testing {
void Reset() {
  State& st = state();
  for (Holder* h : {&st.main, &st.activity}) {
    std::lock_guard l(h->publishMu);
    h->value.exchange(nullptr);
    h->arrived = 0;
    h->published = 0;
  }
}

void ApplyPushesOnCaller(bool on) { state().applyOnCaller = on; }

void WaitUpdates() {
  State& st = state();
  std::unique_lock l(st.tasksMu);
  st.tasksCv.wait(l, [&st] { return st.tasksRunning == 0; });
}
}  // namespace testing

}  // namespace game::configs
