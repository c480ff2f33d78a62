// Counters of a bots run: per request kind the count, a latency histogram and the violations,
// per violation kind a count, and the players online. All updates are relaxed atomic adds.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tools/bots/checker.h"

namespace tools::bots {

// Request kinds as the summary lists them.
enum class Kind {
  Login,
  ReLogin,
  ReConn,
  LevelUp,
  Star,
  Rank,
  BattleCreate,
  BattleEnter,
  BattleLeave,
  FcBattle,
  Count
};
inline constexpr int kKinds = static_cast<int>(Kind::Count);
const char* KindName(Kind k);

// Latencies in microseconds, 16 buckets per power of two (about 6% resolution). Any task; never
// waits.
class Histogram {
 public:
  static constexpr int kBuckets = 16 * 40;
  void Add(uint64_t us);
  // Counts per bucket, for a window: take one now and one later and subtract.
  std::array<uint64_t, kBuckets> Snapshot() const;
  // The value below which `q` of the samples lie (a bucket's midpoint), 0 without samples.
  static double Quantile(const std::array<uint64_t, kBuckets>& counts, double q);
  static int Bucket(uint64_t us);
  static double Mid(int bucket);

 private:
  std::array<std::atomic<uint64_t>, kBuckets> counts_{};
};

class Stats {
 public:
  // A request of `kind` completed after `us` microseconds. Any task.
  void Done(Kind kind, uint64_t us);
  // A violation of the rules in answer to a request of `kind`. Any task. The first few are printed
  // on standard error with their detail.
  void Violated(Kind kind, const Finding& f, const std::string& who);
  // A stream that failed or ended while the bot did not expect it. Any task.
  void Error(const std::string& what);

  std::atomic<int> online{0};
  std::atomic<uint64_t> received{0};  // messages from the server, answers and notices alike
  uint64_t Completed() const;
  uint64_t Violations() const;
  uint64_t Errors() const { return errors_.load(); }
  uint64_t ViolationsOf(Violation v) const { return byViolation_[static_cast<int>(v)].load(); }
  // Latencies of every kind but the fight-center battle, whose result waits for the fight itself.
  const Histogram& Interactive() const { return interactive_; }

  // The summary table: per kind count, p50, p99, max, violations; then violations by kind.
  std::string Table() const;

  int printLimit = 20;  // details printed for the first violations

 private:
  struct PerKind {
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> maxUs{0};
    std::atomic<uint64_t> violations{0};
    Histogram lat;
  };
  std::array<PerKind, kKinds> kinds_;
  std::array<std::atomic<uint64_t>, kViolationKinds> byViolation_{};
  std::atomic<uint64_t> errors_{0};
  Histogram interactive_;
  std::mutex printMu_;
  int printed_ = 0;
};

}  // namespace tools::bots
