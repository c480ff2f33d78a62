/*
 * Updates land in relaxed atomics, while registration and the making of labelled children take a
 * mutex, and the text page is built by reading those atomics at request time. Registering goes
 * through Registry::add, which validates the name and either finds the existing entry or appends a
 * new one; the calling method then fills in the metric under the same lock. Render lists the
 * entries under that lock, releases it, and turns each one into text according to its kind.
 * References handed out stay valid because entries, family children and per-id histograms are heap
 * objects that live as long as their owner.
 */
#include "com/metrics/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "com/log/log.h"

namespace com::metrics {

// ---- Histograms

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]()) {
  // An empty list passes and leaves only the +Inf bucket. NaN has to be refused because the binary
  // search in Observe relies on ordered bounds.
  for (size_t i = 0; i < bounds_.size(); ++i) {
    if (!std::isfinite(bounds_[i])) throw std::invalid_argument("histogram bucket bounds must be finite");
    // Equal neighbours are refused too: {0.1, 0.1} throws, as the second bucket could never
    // receive anything.
    if (i > 0 && !(bounds_[i - 1] < bounds_[i])) {
      throw std::invalid_argument("histogram bucket bounds must be strictly increasing");
    }
  }
}

void Histogram::Observe(double v) {
  // The first bound not below v; NaN compares false with every bound and lands in +Inf.
  size_t i = std::isnan(v) ? bounds_.size()
                           : static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  // With bounds {0.1, 0.5}, 0.5 goes to index 1 and 0.7 to index 2, the extra +Inf slot. Only this
  // one bucket is touched; Snap does the summing.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // A single NaN observation turns the sum into NaN for good, though the bucket counts stay
  // usable.
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Snap() const {
  Snapshot s;
  s.cumulative.resize(bounds_.size() + 1);
  uint64_t run = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    // Per-bucket counts {2, 3, 1} become {2, 5, 6}.
    run += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = run;
  }
  // The count comes from the same pass instead of a counter of its own, so it equals the +Inf
  // bucket even while other tasks observe. The sum is read separately and may be slightly ahead or
  // behind.
  s.count = run;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

const std::vector<double>& HandlerBuckets() {
  static const std::vector<double> b{0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                     0.01,    0.025,  0.05,    0.1,    0.25,  0.5,    1};
  return b;
}

const std::vector<double>& IOBuckets() {
  static const std::vector<double> b{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return b;
}

// The slots start as null pointers, and histograms are allocated by At as identifiers turn up.
IdHistograms::IdHistograms(std::vector<double> bounds)
    : bounds_(std::move(bounds)), slots_(new std::atomic<Histogram*>[kSlots]()) {
  Histogram check(bounds_);  // rejects bad bounds now rather than on the first observation
}

// Deleting a null slot does nothing. No task may still use a histogram from At or Find at this
// point.
IdHistograms::~IdHistograms() {
  for (size_t i = 0; i < kSlots; ++i) delete slots_[i].load(std::memory_order_acquire);
}

Histogram& IdHistograms::At(uint16_t id) {
  // No range check is needed: a uint16_t cannot exceed 65535, and there are 65536 slots. The
  // acquire load pairs with the release in the exchange below, so a non-null pointer leads to a
  // fully built histogram.
  Histogram* h = slots_[id].load(std::memory_order_acquire);
  if (h != nullptr) return *h;
  auto made = std::make_unique<Histogram>(bounds_);
  // Several tasks may build a histogram for the same identifier, but only one exchange from null
  // succeeds and hands ownership to the slot. On failure `h` receives the winner's pointer and
  // `made` frees the losing copy, which nobody has seen.
  if (slots_[id].compare_exchange_strong(h, made.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    return *made.release();
  }
  return *h;  // another task made it first
}

// ---- Families

template <class M>
M& Family<M>::With(const std::vector<std::string>& values) {
  if (values.size() != labels_.size()) {
    throw std::invalid_argument(
        fmt::format("metric family takes {} label values, got {}", labels_.size(), values.size()));
  }
  // The lock also covers the making, so two tasks asking for the same new values get the same
  // child.
  std::lock_guard lk(mu_);
  // A new key inserts a null pointer, which the next line fills. Later insertions do not move the
  // child, so its reference can be used after the lock is gone.
  auto& slot = children_[values];
  if (!slot) slot = make_();
  return *slot;
}

template <class M>
void Family<M>::ForEach(const std::function<void(const std::vector<std::string>&, const M&)>& f) const {
  // Pointers are collected first so that `f` runs without the lock and may call With on this same
  // family. Children added after the listing are left out of this pass.
  std::vector<std::pair<const std::vector<std::string>*, const M*>> list;
  {
    std::lock_guard lk(mu_);
    for (const auto& [k, v] : children_) list.emplace_back(&k, v.get());
  }
  // Children are never removed, so their keys and values outlive the lock.
  for (const auto& [k, v] : list) f(*k, *v);
}

// With and ForEach are defined here and not in the header, so a family of another metric type
// needs its own line here to link.
template class Family<Counter>;
template class Family<Histogram>;

// ---- Text

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole numbers print without fraction or exponent: 3.0 gives "3". The limit keeps huge values
  // out of fixed notation, where 1e300 would take 301 digits.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{:.0f}", v);
  return fmt::format("{}", v);
}

// An unescaped quote would end the label value early, and a raw line feed would split the sample
// line. The text say "hi" becomes say \"hi\".
std::string EscapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Double quotes stay as they are, since help text is not quoted on its line.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// The kind is part of a metric's identity in Registry::add: a name registered as kGauge cannot be
// registered again as kGaugeFunc, although both are shown as "gauge".
enum Kind { kCounter, kGauge, kGaugeFunc, kHistogram, kCounterFamily, kHistogramFamily, kIdCounters, kIdHistograms };

// The three counter kinds use the default branch, so a new kind of another type needs a case here.
const char* typeName(int kind) {
  switch (kind) {
    case kGauge:
    case kGaugeFunc:
      return "gauge";
    case kHistogram:
    case kHistogramFamily:
    case kIdHistograms:
      return "histogram";
    default:
      return "counter";
  }
}

bool validName(std::string_view n, bool colonAllowed) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    // Digits are refused in first place only: "x2" passes, "2x" does not. Colons are for metric
    // names, not labels.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colonAllowed && c == ':') ||
                    (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// `{a="x",b="y"}`, with `extra` (already escaped: `le="0.5"`) last; empty without any label.
std::string labelText(const std::vector<std::string>& names, const std::vector<std::string>& values,
                      const std::string& extra = {}) {
  if (names.empty() && extra.empty()) return {};
  std::string out = "{";
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
    out += "=\"";
    out += EscapeLabel(values[i]);
    out += '"';
  }
  if (!extra.empty()) {
    // A length above 1 means a label was written after the brace, so a comma is due. Name id,
    // value 7 and extra le="0.5" give {id="7",le="0.5"}.
    if (out.size() > 1) out += ',';
    out += extra;
  }
  out += '}';
  return out;
}

void renderHistogram(std::string& out, const std::string& name, const std::vector<std::string>& names,
                     const std::vector<std::string>& values, const Histogram& h) {
  // One snapshot serves all the lines, so the +Inf bucket and _count agree on the page.
  const Histogram::Snapshot s = h.Snap();
  const auto& bounds = h.Bounds();
  // Runs one step past the bounds for +Inf. Bounds {0.1, 0.5} with cumulative {2, 5, 6} give
  // le="0.1" 2, le="0.5" 5 and le="+Inf" 6.
  for (size_t i = 0; i <= bounds.size(); ++i) {
    const std::string le = i < bounds.size() ? FormatValue(bounds[i]) : "+Inf";
    out += fmt::format("{}_bucket{} {}\n", name, labelText(names, values, "le=\"" + le + "\""), s.cumulative[i]);
  }
  out += fmt::format("{}_sum{} {}\n", name, labelText(names, values), FormatValue(s.sum));
  out += fmt::format("{}_count{} {}\n", name, labelText(names, values), s.count);
}

// The order must match the label names set by AddIdCounters and AddIdHistograms: "id", then "name"
// if there is a namer. An empty name is still added, so the two lists keep the same length.
std::vector<std::string> idLabelValues(uint16_t id, const IdNamer& namer) {
  std::vector<std::string> v{std::to_string(id)};
  if (namer) v.emplace_back(namer(id));
  return v;
}

}  // namespace

// `kind` decides which one of the metric pointers is set, or `fn` for a computed gauge; Render
// dereferences that one without a null check.
struct Registry::Entry {
  std::string name;
  std::string help;
  int kind = kCounter;
  std::vector<std::string> labels;
  // Kept to compare with a repeated registration; rendering takes the bounds from the histogram
  // itself.
  std::vector<double> bounds;
  std::unique_ptr<Counter> counter;
  std::unique_ptr<Gauge> gauge;
  std::unique_ptr<Histogram> histogram;
  std::unique_ptr<CounterFamily> counters;
  std::unique_ptr<HistogramFamily> histograms;
  std::unique_ptr<IdCounters> idCounters;
  std::unique_ptr<IdHistograms> idHistograms;
  std::function<std::vector<Sample>()> fn;  // under the registry's lock
  IdNamer namer;
};

// Defined here because destroying `entries_` needs the complete Entry type, which the header only
// declares.
Registry::Registry() = default;
Registry::~Registry() = default;

// The caller must hold `mu_` and, when `*fresh` comes back true, create the metric object before
// releasing it. Otherwise Render could meet an entry whose pointer is still null.
Registry::Entry& Registry::add(const std::string& name, const std::string& help, int kind,
                               const std::vector<std::string>& labels, const std::vector<double>* bounds, bool* fresh) {
  if (!validName(name, true)) throw std::invalid_argument(fmt::format("bad metric name \"{}\"", name));
  for (const auto& l : labels) {
    // "le" is refused only for histogram kinds, where renderHistogram adds its own; a counter
    // family may use it.
    if (!validName(l, false) || l.starts_with("__") ||
        (l == "le" && (kind == kHistogram || kind == kHistogramFamily || kind == kIdHistograms))) {
      throw std::invalid_argument(fmt::format("bad label name \"{}\" of metric {}", l, name));
    }
  }
  for (auto& e : entries_) {
    if (e->name != name) continue;
    // The help text is not compared, so the first one stays. `bounds` is null for kinds without
    // buckets.
    if (e->kind != kind || e->labels != labels || (bounds != nullptr && e->bounds != *bounds)) {
      throw std::invalid_argument(fmt::format("metric {} is already registered differently", name));
    }
    *fresh = false;
    return *e;
  }
  auto e = std::make_unique<Entry>();
  e->name = name;
  e->help = help;
  e->kind = kind;
  e->labels = labels;
  if (bounds != nullptr) e->bounds = *bounds;
  *fresh = true;
  // The vector holds pointers, so its growth does not move an Entry and earlier references stay
  // valid.
  entries_.push_back(std::move(e));
  return *entries_.back();
}

Counter& Registry::AddCounter(const std::string& name, const std::string& help) {
  std::lock_guard lk(mu_);
  bool fresh = false;
  Entry& e = add(name, help, kCounter, {}, nullptr, &fresh);
  if (fresh) e.counter = std::make_unique<Counter>();
  return *e.counter;
}

Gauge& Registry::AddGauge(const std::string& name, const std::string& help) {
  std::lock_guard lk(mu_);
  bool fresh = false;
  Entry& e = add(name, help, kGauge, {}, nullptr, &fresh);
  if (fresh) e.gauge = std::make_unique<Gauge>();
  return *e.gauge;
}

void Registry::AddGaugeFunc(const std::string& name, const std::string& help, std::function<double()> f) {
  // The plain form is a labelled gauge with no label names and a single sample with no values, so
  // Render needs no separate case.
  AddGaugeFunc(name, help, {}, [f = std::move(f)] { return std::vector<Sample>{Sample{{}, f()}}; });
}

void Registry::AddGaugeFunc(const std::string& name, const std::string& help, std::vector<std::string> labelNames,
                            std::function<std::vector<Sample>()> f) {
  std::lock_guard lk(mu_);
  bool fresh = false;
  Entry& e = add(name, help, kGaugeFunc, labelNames, nullptr, &fresh);
  // Assigned on repeated registration too. A Render that copied the previous callback may still
  // call it after this returns, so whatever that callback captures must remain valid until then.
  e.fn = std::move(f);
}

Histogram& Registry::AddHistogram(const std::string& name, const std::string& help, std::vector<double> bounds) {
  auto made = std::make_unique<Histogram>(bounds);  // checks the bounds before anything is registered
  std::lock_guard lk(mu_);
  bool fresh = false;
  Entry& e = add(name, help, kHistogram, {}, &bounds, &fresh);
  // If the metric was already there, `made` is simply discarded.
  if (fresh) e.histogram = std::move(made);
  return *e.histogram;
}

CounterFamily& Registry::AddCounterFamily(const std::string& name, const std::string& help,
                                          std::vector<std::string> labelNames) {
  std::lock_guard lk(mu_);
  bool fresh = false;
  Entry& e = add(name, help, kCounterFamily, labelNames, nullptr, &fresh);
  if (fresh) {
    // The family's constructor is private and open to Registry as a friend, so std::make_unique
    // could not call it.
    e.counters.reset(new CounterFamily(std::move(labelNames), [] { return std::make_unique<Counter>(); }));
  }
  return *e.counters;
}

HistogramFamily& Registry::AddHistogramFamily(const std::string& name, const std::string& help,
                                              std::vector<std::string> labelNames, std::vector<double> bounds) {
  // Children are built only on first use, so without this check bad bounds would throw from a
  // later With.
  Histogram check(bounds);
  std::lock_guard lk(mu_);
  bool fresh = false;
  Entry& e = add(name, help, kHistogramFamily, labelNames, &bounds, &fresh);
  if (fresh) {
    e.histograms.reset(
        new HistogramFamily(std::move(labelNames), [bounds] { return std::make_unique<Histogram>(bounds); }));
  }
  return *e.histograms;
}

IdCounters& Registry::AddIdCounters(const std::string& name, const std::string& help, IdNamer namer) {
  std::vector<std::string> labels{"id"};
  // Having a namer changes the label list, so repeating a name with a namer where there was none
  // throws.
  if (namer) labels.emplace_back("name");
  std::lock_guard lk(mu_);
  bool fresh = false;
  Entry& e = add(name, help, kIdCounters, labels, nullptr, &fresh);
  if (fresh) {
    e.idCounters = std::make_unique<IdCounters>();
    // The first namer stays for good; Render relies on that when it calls it without the lock.
    e.namer = std::move(namer);
  }
  return *e.idCounters;
}

IdHistograms& Registry::AddIdHistograms(const std::string& name, const std::string& help, std::vector<double> bounds,
                                        IdNamer namer) {
  std::vector<std::string> labels{"id"};
  if (namer) labels.emplace_back("name");
  // Built before locking, so the slot array is not allocated while other tasks wait for the
  // registry.
  auto made = std::make_unique<IdHistograms>(bounds);
  std::lock_guard lk(mu_);
  bool fresh = false;
  Entry& e = add(name, help, kIdHistograms, labels, &bounds, &fresh);
  if (fresh) {
    e.idHistograms = std::move(made);
    e.namer = std::move(namer);
  }
  return *e.idHistograms;
}

std::string Registry::Render() const {
  // Entries are never removed; only a computed gauge's callback changes, so it is copied here.
  std::vector<std::pair<const Entry*, std::function<std::vector<Sample>()>>> list;
  {
    std::lock_guard lk(mu_);
    list.reserve(entries_.size());
    for (const auto& e : entries_) list.emplace_back(e.get(), e->fn);
  }
  std::string out;
  // Callbacks and namers run with the lock released, so they may register metrics without
  // deadlock; those appear on the next page.
  for (const auto& [e, fn] : list) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", e->name, EscapeHelp(e->help), e->name, typeName(e->kind));
    switch (e->kind) {
      case kCounter:
        out += fmt::format("{} {}\n", e->name, e->counter->Value());
        break;
      case kGauge:
        out += fmt::format("{} {}\n", e->name, FormatValue(e->gauge->Value()));
        break;
      case kGaugeFunc: {
        std::vector<Sample> samples;
        try {
          samples = fn();
        } catch (const std::exception& ex) {
          log::Errorf("metric {}: {}", e->name, ex.what());
        } catch (...) {
          log::Errorf("metric {}: unknown failure", e->name);
        }
        for (const auto& s : samples) {
          // labelText would silently stop at the shorter list, so a sample of the wrong size is
          // skipped and logged while the others are still shown.
          if (s.labels.size() != e->labels.size()) {
            log::Errorf("metric {}: sample with {} label values, want {}", e->name, s.labels.size(), e->labels.size());
            continue;
          }
          out += fmt::format("{}{} {}\n", e->name, labelText(e->labels, s.labels), FormatValue(s.value));
        }
        break;
      }
      case kHistogram:
        renderHistogram(out, e->name, {}, {}, *e->histogram);
        break;
      case kCounterFamily:
        e->counters->ForEach([&](const std::vector<std::string>& values, const Counter& c) {
          out += fmt::format("{}{} {}\n", e->name, labelText(e->labels, values), c.Value());
        });
        break;
      case kHistogramFamily:
        e->histograms->ForEach([&](const std::vector<std::string>& values, const Histogram& h) {
          renderHistogram(out, e->name, e->labels, values, h);
        });
        break;
      case kIdCounters:
        // The index is wider than the identifier on purpose: a uint16_t would wrap from 65535 to 0
        // and the loop would not end.
        for (size_t id = 0; id < IdCounters::kSlots; ++id) {
          const uint64_t v = e->idCounters->Value(static_cast<uint16_t>(id));
          if (v == 0) continue;
          out += fmt::format("{}{} {}\n", e->name,
                             labelText(e->labels, idLabelValues(static_cast<uint16_t>(id), e->namer)), v);
        }
        break;
      case kIdHistograms:
        for (size_t id = 0; id < IdHistograms::kSlots; ++id) {
          // Find, unlike At, does not create anything, so rendering leaves unused identifiers
          // without a histogram.
          const Histogram* h = e->idHistograms->Find(static_cast<uint16_t>(id));
          if (h == nullptr) continue;
          renderHistogram(out, e->name, e->labels, idLabelValues(static_cast<uint16_t>(id), e->namer), *h);
        }
        break;
    }
  }
  return out;
}

Registry& Default() {
  // Left allocated so that code running during static destruction at exit can still update its
  // metrics.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace com::metrics
