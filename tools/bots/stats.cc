/*
 * Turns a run's events into counters and a summary text. Done files a latency under its request
 * kind and, except for the fight-center battle, in the shared interactive histogram; Violated and
 * Error count and may also print to standard error. Totals are read while bots may still be
 * adding, so a sum taken mid-run can mix slightly different moments. Bucket and Mid must stay
 * matched, since Quantile turns bucket numbers back into microseconds.
 */
#include "tools/bots/stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdio>

namespace tools::bots {

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Login:
      return "login";
    case Kind::ReLogin:
      return "relogin";
    case Kind::ReConn:
      return "reconnect";
    case Kind::LevelUp:
      return "levelup";
    case Kind::Star:
      return "star";
    case Kind::Rank:
      return "rank";
    case Kind::BattleCreate:
      return "battle.create";
    case Kind::BattleEnter:
      return "battle.enter";
    case Kind::BattleLeave:
      return "battle.leave";
    case Kind::FcBattle:
      return "fcbattle";
    case Kind::Count:
      break;
  }
  return "?";
}

// A value below 16 has its own bucket; above, the highest set bit picks a group of 16 and the next
// four bits the place in it. For 1000, high is 9 and 1000 >> 5 is 31, so the bucket is 16 * 6 + 15
// = 111.
int Histogram::Bucket(uint64_t us) {
  if (us < 16) return static_cast<int>(us);
  const int high = std::bit_width(us) - 1;  // >= 4
  const int b = 16 * (high - 3) + static_cast<int>((us >> (high - 4)) & 15);
  // Values too large for the table share the last bucket instead of indexing past the array.
  return std::min(b, kBuckets - 1);
}

// Undoes Bucket: 111 gives high 9 and sub 15, so the bucket starts at 31 << 5 = 992, is 32 wide
// and yields 1008.
double Histogram::Mid(int bucket) {
  if (bucket < 16) return bucket;
  const int high = bucket / 16 + 3;
  const uint64_t sub = bucket % 16;
  const double lo = double((16 + sub) << (high - 4));
  const double width = double(uint64_t{1} << (high - 4));
  return lo + width / 2;
}

void Histogram::Add(uint64_t us) { counts_[Bucket(us)].fetch_add(1, std::memory_order_relaxed); }

std::array<uint64_t, Histogram::kBuckets> Histogram::Snapshot() const {
  std::array<uint64_t, kBuckets> out;
  for (int i = 0; i < kBuckets; ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

double Histogram::Quantile(const std::array<uint64_t, kBuckets>& counts, double q) {
  uint64_t total = 0;
  for (auto c : counts) total += c;
  if (total == 0) return 0;
  // The rank counts from 1: with 100 samples, q = 0.99 gives 98 + 1, the 99th smallest.
  const auto rank = static_cast<uint64_t>(q * double(total - 1)) + 1;
  uint64_t seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += counts[i];
    if (seen >= rank) return Mid(i);
  }
  return Mid(kBuckets - 1);
}

void Stats::Done(Kind kind, uint64_t us) {
  auto& k = kinds_[static_cast<int>(kind)];
  k.count.fetch_add(1, std::memory_order_relaxed);
  k.lat.Add(us);
  uint64_t prev = k.maxUs.load(std::memory_order_relaxed);
  // A failed exchange reloads prev, so the loop ends once this value is stored or another task has
  // stored one at least as large.
  while (us > prev && !k.maxUs.compare_exchange_weak(prev, us, std::memory_order_relaxed)) {
  }
  if (kind != Kind::FcBattle) interactive_.Add(us);
}

void Stats::Violated(Kind kind, const Finding& f, const std::string& who) {
  kinds_[static_cast<int>(kind)].violations.fetch_add(1, std::memory_order_relaxed);
  byViolation_[static_cast<int>(f.kind)].fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(printMu_);
  // printed_ is shared with Error, so both draw on one limit; the counts above go on past it.
  if (printed_ >= printLimit) return;
  ++printed_;
  std::fprintf(stderr, "\nviolation (%s, %s) %s: %s\n", ViolationName(f.kind), KindName(kind), who.c_str(),
               f.detail.c_str());
}

void Stats::Error(const std::string& what) {
  errors_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(printMu_);
  if (printed_ >= printLimit) return;
  ++printed_;
  std::fprintf(stderr, "\nerror: %s\n", what.c_str());
}

uint64_t Stats::Completed() const {
  uint64_t n = 0;
  for (const auto& k : kinds_) n += k.count.load(std::memory_order_relaxed);
  return n;
}

uint64_t Stats::Violations() const {
  uint64_t n = 0;
  for (const auto& v : byViolation_) n += v.load(std::memory_order_relaxed);
  return n;
}

std::string Stats::Table() const {
  std::string out = fmt::format("{:<14} {:>9} {:>10} {:>10} {:>10} {:>11}\n", "request", "count", "p50 ms", "p99 ms",
                                "max ms", "violations");
  for (int i = 0; i < kKinds; ++i) {
    const auto& k = kinds_[i];
    const uint64_t n = k.count.load(), v = k.violations.load();
    if (n == 0 && v == 0) continue;
    const auto snap = k.lat.Snapshot();
    // A bucket's midpoint may lie above the largest sample in it.
    const double maxUs = double(k.maxUs.load());
    // A lone sample of 992 µs has the midpoint 1008; the cap shows it as 0.99 ms, not 1.01.
    out += fmt::format("{:<14} {:>9} {:>10.2f} {:>10.2f} {:>10.2f} {:>11}\n", KindName(static_cast<Kind>(i)), n,
                       std::min(Histogram::Quantile(snap, 0.5), maxUs) / 1000,
                       std::min(Histogram::Quantile(snap, 0.99), maxUs) / 1000, maxUs / 1000, v);
  }
  out += "violations by kind:";
  for (int i = 0; i < kViolationKinds; ++i) {
    out += fmt::format(" {}={}", ViolationName(static_cast<Violation>(i)), byViolation_[i].load());
  }
  out += fmt::format("; stream errors={}\n", errors_.load());
  return out;
}

}  // namespace tools::bots
