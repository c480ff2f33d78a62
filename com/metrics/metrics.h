// Process metrics in the Prometheus text exposition format (version 0.0.4).
//
// A metric is registered once, by name, and the registry hands back a reference that stays valid
// for the life of the registry; code on a hot path keeps that reference and updates it with one
// relaxed atomic operation, without a lock and without allocating. Values that already live
// elsewhere (queue lengths, cache sizes) are read by callbacks when the page is rendered.
//
// Families with labels: CounterFamily / HistogramFamily make a child per label value set on first
// use (under a lock; keep the child's reference), and IdCounters / IdHistograms hold a slot for
// each 16-bit message identifier, so counting by identifier never looks anything up.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace com::metrics {

// A value that only goes up.
class Counter {
 public:
  // Any task; never waits.
  void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  // Any task; never waits.
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// A value that is set, or moved up and down.
class Gauge {
 public:
  // Any task; never waits.
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  // Any task; never waits.
  void Add(double d) { v_.fetch_add(d, std::memory_order_relaxed); }
  // Any task; never waits.
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// Observations counted into fixed buckets. A bucket counts the observations up to and including
// its upper bound; the last, implicit bucket (+Inf) takes the rest and NaN.
class Histogram {
 public:
  // `bounds` must be finite and strictly increasing (std::invalid_argument otherwise).
  explicit Histogram(std::vector<double> bounds);

  // Any task; never waits.
  void Observe(double v);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (== count)
    double sum = 0;
    uint64_t count = 0;
  };
  // Any task; never waits. Observations made meanwhile may be seen in part.
  Snapshot Snap() const;
  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, not cumulative
  std::atomic<double> sum_{0};
};

// Bucket bounds in seconds for work that takes microseconds to a second (message handlers).
const std::vector<double>& HandlerBuckets();
// Bucket bounds in seconds for work that takes a millisecond to seconds (SQL, network round trips).
const std::vector<double>& IOBuckets();

// Turns a 16-bit identifier into a readable name for the "name" label; empty when it has none.
using IdNamer = std::function<std::string_view(uint16_t id)>;

// A counter per 16-bit identifier, labelled id="<decimal>" (and name="..." with a namer). Only
// identifiers counted at least once are shown.
class IdCounters {
 public:
  static constexpr size_t kSlots = 65536;
  IdCounters() : slots_(new std::atomic<uint64_t>[kSlots]()) {}

  // Any task; never waits.
  void Inc(uint16_t id, uint64_t n = 1) { slots_[id].fetch_add(n, std::memory_order_relaxed); }
  // Any task; never waits.
  uint64_t Value(uint16_t id) const { return slots_[id].load(std::memory_order_relaxed); }

 private:
  std::unique_ptr<std::atomic<uint64_t>[]> slots_;
};

// A histogram per 16-bit identifier, made on the identifier's first observation (the only
// allocation); labelled like IdCounters.
class IdHistograms {
 public:
  static constexpr size_t kSlots = 65536;
  explicit IdHistograms(std::vector<double> bounds);
  ~IdHistograms();
  IdHistograms(const IdHistograms&) = delete;
  IdHistograms& operator=(const IdHistograms&) = delete;

  // Any task; never waits (the first observation of an identifier allocates).
  void Observe(uint16_t id, double v) { At(id).Observe(v); }
  // The identifier's histogram, made if needed. Any task; never waits.
  Histogram& At(uint16_t id);
  // The identifier's histogram, or nullptr before its first observation. Any task; never waits.
  const Histogram* Find(uint16_t id) const { return slots_[id].load(std::memory_order_acquire); }
  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<Histogram*>[]> slots_;
};

// Children by label values; a child is made on first use and kept for the life of the family.
template <class M>
class Family {
 public:
  // The child for these label values, one per label name, in order (std::invalid_argument when
  // the number differs). Any task; takes the family's lock: keep the reference on hot paths.
  M& With(std::initializer_list<std::string_view> values) {
    return With(std::vector<std::string>(values.begin(), values.end()));
  }
  M& With(const std::vector<std::string>& values);

  const std::vector<std::string>& LabelNames() const { return labels_; }
  // Calls f(values, child) for every child, ordered by label values. Any task.
  void ForEach(const std::function<void(const std::vector<std::string>&, const M&)>& f) const;

 private:
  friend class Registry;
  Family(std::vector<std::string> labels, std::function<std::unique_ptr<M>()> make)
      : labels_(std::move(labels)), make_(std::move(make)) {}

  const std::vector<std::string> labels_;
  const std::function<std::unique_ptr<M>()> make_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<M>> children_;
};

using CounterFamily = Family<Counter>;
using HistogramFamily = Family<Histogram>;

// One sample of a computed gauge: its label values (one per label name) and its value.
struct Sample {
  std::vector<std::string> labels;
  double value = 0;
};

// A set of metrics and their text page.
//
// Names follow Prometheus' rules ([a-zA-Z_:][a-zA-Z0-9_:]*; label names [a-zA-Z_][a-zA-Z0-9_]*,
// not starting with "__"; "le" is kept for histogram buckets); a bad name throws
// std::invalid_argument. Registering a name again with the same kind and labels returns the
// metric already there (a computed gauge gets the new callback); with another kind or other labels
// it throws std::invalid_argument. Every Add* is any task and takes the registry's lock.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter& AddCounter(const std::string& name, const std::string& help);
  Gauge& AddGauge(const std::string& name, const std::string& help);
  // A gauge read by `f` at each Render, on the rendering task.
  void AddGaugeFunc(const std::string& name, const std::string& help, std::function<double()> f);
  // A labelled gauge whose samples come from `f` at each Render, on the rendering task.
  void AddGaugeFunc(const std::string& name, const std::string& help, std::vector<std::string> labelNames,
                    std::function<std::vector<Sample>()> f);
  Histogram& AddHistogram(const std::string& name, const std::string& help, std::vector<double> bounds);
  CounterFamily& AddCounterFamily(const std::string& name, const std::string& help,
                                  std::vector<std::string> labelNames);
  HistogramFamily& AddHistogramFamily(const std::string& name, const std::string& help,
                                      std::vector<std::string> labelNames, std::vector<double> bounds);
  IdCounters& AddIdCounters(const std::string& name, const std::string& help, IdNamer namer = nullptr);
  IdHistograms& AddIdHistograms(const std::string& name, const std::string& help, std::vector<double> bounds,
                                IdNamer namer = nullptr);

  // The page in the text exposition format 0.0.4: per metric "# HELP" and "# TYPE" lines, then its
  // samples, in registration order. Callbacks run here; one that throws shows no samples and is
  // logged. Any task; holds the registry's lock only to list the metrics.
  std::string Render() const;

 private:
  struct Entry;
  Entry& add(const std::string& name, const std::string& help, int kind, const std::vector<std::string>& labels,
             const std::vector<double>* bounds, bool* fresh);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// The process-wide registry served at "/metrics". Never destroyed. Any task.
Registry& Default();

// The text of one sample value: integers as integers, "+Inf", "-Inf", "NaN", otherwise the
// shortest text that reads back as the same double.
std::string FormatValue(double v);
// A label value escaped for the page: backslash, double quote and line feed.
std::string EscapeLabel(std::string_view v);
// A help text escaped for the page: backslash and line feed.
std::string EscapeHelp(std::string_view v);

}  // namespace com::metrics
