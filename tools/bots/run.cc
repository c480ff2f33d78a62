#include "tools/bots/run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <thread>

#include "com/util/host.h"
#include "com/util/sanitize.h"
#include "pb/msg.pb.h"
#include "pb/msg_id_cli2ser.pb.h"
#include "tools/bots/player.h"

namespace tools::bots {

namespace {

using namespace std::chrono_literals;

std::vector<std::unique_ptr<pb::SrvService::Stub>> makeStubs(const std::string& target, int conns) {
  std::vector<std::unique_ptr<pb::SrvService::Stub>> out;
  for (int i = 0; i < std::max(1, conns); ++i) {
    grpc::ChannelArguments args;
    args.SetInt("bots.connection", i);  // a distinct connection per channel
    out.push_back(pb::SrvService::NewStub(grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args)));
  }
  return out;
}

// The once-a-second line on standard error: a terminal sees it refreshed in place.
class LiveLine {
 public:
  LiveLine(const Stats& s, int players, bool quiet) : s_(s), players_(players), quiet_(quiet), tty_(isatty(2)) {
    lastAt_ = Clock::now();
    lastHist_ = s_.Interactive().Snapshot();
  }
  void Tick() {
    const auto now = Clock::now();
    const uint64_t done = s_.Completed();
    const auto hist = s_.Interactive().Snapshot();
    std::array<uint64_t, Histogram::kBuckets> window{};
    for (int i = 0; i < Histogram::kBuckets; ++i) window[i] = hist[i] - lastHist_[i];
    const double secs = std::chrono::duration<double>(now - lastAt_).count();
    const double rate = secs > 0 ? double(done - lastDone_) / secs : 0;
    lastAt_ = now;
    lastDone_ = done;
    lastHist_ = hist;
    if (quiet_) return;
    std::string line =
        fmt::format("players {}/{} online | {:.0f} req/s | p50 {:.2f} ms p99 {:.2f} ms | errors {} | violations {}",
                    s_.online.load(), players_, rate, Histogram::Quantile(window, 0.5) / 1000,
                    Histogram::Quantile(window, 0.99) / 1000, s_.Errors(), s_.Violations());
    if (tty_) {
      std::fprintf(stderr, "\r\033[K%s", line.c_str());
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
  }
  void End() {
    if (!quiet_ && tty_) std::fprintf(stderr, "\n");
  }

 private:
  const Stats& s_;
  int players_;
  bool quiet_, tty_;
  Clock::time_point lastAt_;
  uint64_t lastDone_ = 0;
  std::array<uint64_t, Histogram::kBuckets> lastHist_;
};

// One run's bots and what they share. The timer thread ends before the shared parts go, so no
// timer callback outlives them.
struct Run0 {
  Stats stats;
  Env env;
  Timers timers;
  std::vector<std::shared_ptr<Player>> players;

  bool init(const Options& o, const Rules& rules) {
    std::string err;
    auto mix = Mix::Parse(o.mix, &err);
    if (!mix) {
      std::fprintf(stderr, "game-bots: %s\n", err.c_str());
      return false;
    }
    env.mix = *mix;
    env.stubs = makeStubs(o.target, o.conns);
    env.rules = &rules;
    env.stats = &stats;
    env.timers = &timers;
    env.timeout = std::chrono::milliseconds(o.timeoutMs);
    env.think = std::chrono::milliseconds(o.thinkMs);
    env.localRegion = rules.FirstRegion(true);
    env.fcRegion = rules.FirstRegion(false);
    if (env.mix.fcbattle > 0 && env.fcRegion == 0) {
      std::fprintf(stderr, "game-bots: fcbattle needs a region with CheckType != 0 in RegionList\n");
      return false;
    }
    const std::string prefix = o.prefix.empty() ? DefaultPrefix() : o.prefix;
    for (int i = 0; i < o.players; ++i) {
      players.push_back(std::make_shared<Player>(env, Account(prefix, i), static_cast<uint32_t>(i * 7919 + 1)));
    }
    return true;
  }

  // Stops every bot and waits for their streams to end; false when some did not in time.
  bool stopAll(std::chrono::milliseconds limit, LiveLine* live) {
    env.stopped = true;
    for (auto& p : players) p->Stop();
    const auto until = Clock::now() + limit;
    auto nextTick = Clock::now() + 1s;
    while (env.liveStreams.load() > 0 && Clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      if (live && Clock::now() >= nextTick) {
        live->Tick();
        nextTick += 1s;
      }
    }
    return env.liveStreams.load() == 0;
  }

  // Waits until `n` bots are logged in; false on time-out.
  bool waitOnline(int n, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (stats.online.load() < n) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

// ---------------------------------------------------------------- CPU time

// CPU seconds this process has used so far, all threads.
double ownCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The CPU time a server process and this client use over a measured window, per operation.
class CpuWindow {
 public:
  explicit CpuWindow(int serverPid)
      : pid_(serverPid), server0_(com::util::ProcessCpuSeconds(pid_)), own0_(ownCpuSeconds()) {}

  struct PerOp {
    double server = std::numeric_limits<double>::quiet_NaN();  // µs of the server's CPU per operation
    double client = std::numeric_limits<double>::quiet_NaN();  // µs of this client's CPU per operation
  };
  PerOp End(double ops) const {
    PerOp r;
    if (ops <= 0) return r;
    r.server = (com::util::ProcessCpuSeconds(pid_) - server0_) / ops * 1e6;
    r.client = (ownCpuSeconds() - own0_) / ops * 1e6;
    return r;
  }

 private:
  int pid_;
  double server0_, own0_;
};

// ---------------------------------------------------------------- echo yardstick

// One stream keeping one envelope outstanding against the echo server. A round is a write and
// its echo; the next round starts once both the echo and the end of the write are reported (a
// stream takes one write at a time).
class EchoStream final : public grpc::ClientBidiReactor<pb::SrvMsg, pb::SrvMsg> {
 public:
  EchoStream(pb::SrvService::Stub* stub, const pb::SrvMsg& msg, std::atomic<uint64_t>* replies, std::atomic<int>* live)
      : out_(msg), replies_(replies), live_(live) {
    live_->fetch_add(1);
    stub->async()->SrvSrv(&ctx_, this);
    round();
    com::util::HandToLibrary(this);
    StartCall();
  }
  void Stop() { stop_ = true; }
  void OnReadDone(bool ok) override {
    com::util::LibraryReaction reaction(this);
    if (!ok) return;
    replies_->fetch_add(1, std::memory_order_relaxed);
    half();
  }
  // Nothing to do but to order the library's own bookkeeping after the start, for ThreadSanitizer.
  void OnReadInitialMetadataDone(bool) override { com::util::LibraryReaction reaction(this); }
  void OnWriteDone(bool ok) override {
    com::util::LibraryReaction reaction(this);
    if (ok) half();
  }
  void OnDone(const grpc::Status&) override {
    com::util::TakeFromLibrary(this);
    live_->fetch_sub(1);
    delete this;
  }

 private:
  void round() {
    halves_.store(2);
    com::util::HandToLibrary(this);
    StartRead(&in_);
    StartWrite(&out_);
  }
  void half() {
    if (halves_.fetch_sub(1) != 1) return;
    if (stop_) {
      StartWritesDone();
    } else {
      round();
    }
  }

  grpc::ClientContext ctx_;
  pb::SrvMsg out_, in_;
  std::atomic<uint64_t>* replies_;
  std::atomic<int>* live_;
  std::atomic<bool> stop_{false};
  std::atomic<int> halves_{0};
};

struct Measured {
  double rate = 0;  // operations per second
  CpuWindow::PerOp cpu;
};

// Echo round trips per second with `streams` closed-loop streams (0 when the streams do not end),
// with the echo server's and this client's CPU per round trip.
Measured echoRate(const Options& o, int streams) {
  auto stubs = makeStubs(o.echoTarget, o.conns);
  pb::MsgHeroProto body;
  body.set_op(pb::MsgHeroProto::LevelUp);
  body.mutable_upreq()->set_guid(1);
  body.mutable_upreq()->add_cost()->set_id(4);
  pb::SrvMsg msg;
  msg.set_id(pb::C2SHero);
  msg.set_msg(body.SerializeAsString());
  std::atomic<uint64_t> replies{0};
  std::atomic<int> live{0};
  std::vector<EchoStream*> all;
  for (int i = 0; i < streams; ++i) all.push_back(new EchoStream(stubs[i % stubs.size()].get(), msg, &replies, &live));
  std::this_thread::sleep_for(1s);
  const uint64_t a = replies.load();
  const auto t0 = Clock::now();
  const CpuWindow cpu(o.echoPid);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.window));
  const uint64_t b = replies.load();
  Measured m;
  m.cpu = cpu.End(double(b - a));
  m.rate = double(b - a) / std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto* s : all) s->Stop();  // each ends after its next reply
  const auto until = Clock::now() + 30s;
  while (live.load() > 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  return m;
}

// Waits (at most 10 s) until the process uses under a tenth of a core over a fifth of a second.
void waitUntilQuiet(int pid) {
  constexpr auto kSlice = 200ms;
  const auto until = Clock::now() + 10s;
  double before = com::util::ProcessCpuSeconds(pid);
  if (std::isnan(before)) return;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(kSlice);
    const double now = com::util::ProcessCpuSeconds(pid);
    if (now - before < 0.1 * std::chrono::duration<double>(kSlice).count()) return;
    before = now;
  }
}

// Maps `bytes` of heap before anything is measured: blocks are written page by page and freed, and
// the allocator (tcmalloc, as the game server's) keeps freed pages for later allocations. A first
// touch of a page costs tens of microseconds on a virtual machine; without this the bots' heap
// grew by some 17 MiB during the first burst of cached logins, and its 4,000 page faults on the
// thread opening the streams made the bots, not the server, that burst's limit.
void warmHeap(size_t bytes) {
  constexpr size_t kBlock = size_t(1) << 20;
  std::vector<char*> blocks;
  blocks.reserve(bytes / kBlock + 1);
  for (size_t mapped = 0; mapped < bytes; mapped += kBlock) {
    auto* b = static_cast<char*>(std::malloc(kBlock));
    if (b == nullptr) break;
    std::memset(b, 1, kBlock);
    asm volatile("" : : "r"(b) : "memory");  // the writes stay: they are the point
    blocks.push_back(b);
  }
  for (char* b : blocks) std::free(b);
}

// A cell of the CPU columns: "-" when not measured.
std::string micros(double v) { return std::isnan(v) ? "-" : fmt::format("{:.1f}", v); }

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

void RequestStop() { stopRequested.store(true); }

std::string DefaultPrefix() { return fmt::format("bot-{}-{}-", std::time(nullptr), ::getpid()); }

int Run(const Options& o, const Rules& rules) {
  Run0 r;
  if (!r.init(o, rules)) return 2;
  LiveLine live(r.stats, o.players, o.quiet);
  const auto t0 = Clock::now();
  for (int i = 0; i < o.players; ++i) {
    const auto at = t0 + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(o.players > 1 ? o.ramp * i / (o.players - 1) : 0.0));
    std::weak_ptr<Player> w = r.players[i];
    r.timers.At(at, [w] {
      if (auto p = w.lock()) p->Begin();
    });
  }
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.ramp + o.duration));
  for (auto tick = t0 + 1s; Clock::now() < end && !stopRequested.load();) {
    std::this_thread::sleep_until(std::min({tick, end, Clock::now() + 100ms}));
    if (Clock::now() >= tick) {
      live.Tick();
      tick += 1s;
    }
  }
  // Actions in hand may still wait up to the time-out for their answers.
  const bool ended = r.stopAll(std::chrono::milliseconds(o.timeoutMs) + 5s, &live);
  live.Tick();
  live.End();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%d players, %.0f s, %llu requests (%.0f/s)\n", o.players, secs,
              static_cast<unsigned long long>(r.stats.Completed()), double(r.stats.Completed()) / secs);
  std::printf("%s", r.stats.Table().c_str());
  if (!ended) {
    std::printf("%d streams did not end after the run\n", r.env.liveStreams.load());
    r.stats.Error("streams did not end");
  }
  std::fflush(stdout);
  const bool clean = r.stats.Violations() == 0 && r.stats.Errors() == 0;
  if (!ended) std::_Exit(1);  // streams the library still holds point into the bots
  return clean ? 0 : 1;
}

int RunBench(const Options& o, const Rules& rules) {
  Options quiet = o;
  quiet.mix = "levelup=3,star=1,rank=1,battle=3";
  quiet.thinkMs = 0;
  Run0 r;
  if (!r.init(quiet, rules)) return 2;
  const int n = o.players;
  const auto limit = std::chrono::milliseconds(o.timeoutMs) + 60s;
  auto loginRound = [&](const char* what) -> Measured {
    r.env.playing = false;
    r.env.stopped = false;
    const auto t0 = Clock::now();
    const CpuWindow cpu(o.serverPid);
    for (auto& p : r.players) p->Begin();
    if (!r.waitOnline(n, limit)) {
      std::printf("%s: only %d of %d logged in\n", what, r.stats.online.load(), n);
      return {};
    }
    Measured m;
    m.cpu = cpu.End(n);
    m.rate = n / std::chrono::duration<double>(Clock::now() - t0).count();
    return m;
  };

  // 64 KiB a player, about four times what the heap grew by per login in flight; at least 32 MiB.
  warmHeap(std::max<size_t>(size_t(32) << 20, size_t(n) * (64 << 10)));
  const Measured echo1 = echoRate(o, n);
  const Measured fresh = loginRound("new accounts");
  // Each session ends and its role stays cached offline; the same accounts log in again, once the
  // server has finished with the ends (each role's save on going offline belongs to the session
  // that ended, not to the next login).
  r.stopAll(limit, nullptr);
  waitUntilQuiet(o.serverPid);
  const Measured cached = loginRound("cached roles");

  r.env.playing = true;
  for (auto& p : r.players) p->Play();
  std::this_thread::sleep_for(1s);
  const uint64_t a = r.stats.Completed();
  const uint64_t receivedBefore = r.stats.received.load();
  const auto t0 = Clock::now();
  const CpuWindow cpu(o.serverPid);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.window));
  const uint64_t b = r.stats.Completed();
  const uint64_t receivedAfter = r.stats.received.load();
  Measured mixed;
  mixed.cpu = cpu.End(double(b - a));
  mixed.rate = double(b - a) / std::chrono::duration<double>(Clock::now() - t0).count();
  const bool ended = r.stopAll(limit, nullptr);
  // The yardstick before and after; the faster of the two keeps passing load out of it. Both run
  // while the bots hold no game stream: with the players online and idle (the game server and the
  // database idle too), an echo round trip cost the bots about a fifth more CPU, and in one-second
  // windows taken in turns with the mixed ones it cost the echo server about a third more. That
  // would flatter both the bots' ratio and the game's.
  const Measured echo2 = echoRate(o, n);
  const Measured& echo = echo2.rate > echo1.rate ? echo2 : echo1;

  std::printf("game server end to end, %d players (yardstick: bare gRPC echo, %d streams, same run)\n", n, n);
  std::printf("%-34s %12s %16s %16s\n", "", "per second", "server CPU µs/op", "client CPU µs/op");
  auto row = [](const char* what, const Measured& m) {
    std::printf("%-34s %12.0f %16s %16s\n", what, m.rate, micros(m.cpu.server).c_str(), micros(m.cpu.client).c_str());
  };
  row("logins, new accounts", fresh);
  row("logins, cached roles", cached);
  row("mixed hero/battle requests", mixed);
  row("echo round trips (yardstick)", echo);
  auto ratio = [](double num, double den) { return den > 0 && !std::isnan(num) && !std::isnan(den) ? num / den : 0; };
  std::printf("%-34s %12.2f\n", "logins (new) / echo", ratio(fresh.rate, echo.rate));
  std::printf("%-34s %12.2f\n", "logins (cached) / echo", ratio(cached.rate, echo.rate));
  std::printf("%-34s %12.2f\n", "bots CPU / echo client CPU", ratio(mixed.cpu.client, echo.cpu.client));
  // An echo round trip is one message each way; a game request is answered by one or more.
  std::printf("%-34s %12.2f\n", "server messages per mixed request",
              ratio(double(receivedAfter - receivedBefore), double(b - a)));
  std::printf("\n%s", r.stats.Table().c_str());
  // Both server figures are needed for the CPU ratio: without the pids it is left out.
  if (!std::isnan(mixed.cpu.server) && !std::isnan(echo.cpu.server))
    std::printf("\ngame: cpu ratio %.2f\n", ratio(echo.cpu.server, mixed.cpu.server));
  std::printf("%sgame: ratio %.2f\n", std::isnan(mixed.cpu.server) ? "\n" : "", ratio(mixed.rate, echo.rate));
  std::fflush(stdout);
  if (!ended) std::_Exit(1);
  return r.stats.Violations() == 0 && r.stats.Errors() == 0 && fresh.rate > 0 && cached.rate > 0 ? 0 : 1;
}

}  // namespace tools::bots
