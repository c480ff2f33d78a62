/*
 * Pins down the text page a Registry renders and the rules it keeps on names, labels, repeated
 * registration and threads. The page cases each fill a fresh Registry through a lambda and compare
 * the whole of Render() with a literal, so a change in order, spacing or escaping fails the case.
 * The other tests reach what a page literal can't show: number formatting by itself, refused
 * registrations, the identity of returned references, failing callbacks, and updates that race
 * with rendering.
 */
#include "com/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace com::metrics {
namespace {

// One page scenario. The text in want is the complete page, so an extra line fails as surely as a
// missing one. The name becomes part of the gtest test name, so it has to be unique in the suite
// and made of letters, digits and underscores.
struct PageCase {
  const char* name;
  std::function<void(Registry&)> fill;
  std::string want;
};

// gtest finds this by argument-dependent lookup when it describes a parameter. Without it the
// struct would be printed as raw bytes, as it has no stream operator.
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

class Page : public ::testing::TestWithParam<PageCase> {};

TEST_P(Page, RendersTheExpositionText) {
  Registry r;
  GetParam().fill(r);
  EXPECT_EQ(r.Render(), GetParam().want);
}

// Namer for the metrics keyed by identifier. It covers an ordinary value, the largest uint16_t
// and, through the default, an identifier without a name, which the page still prints as name="".
// The views point at literals, so they stay valid for as long as a registry may use them.
std::string_view names(uint16_t id) {
  switch (id) {
    case 7:
      return "C2SLogin";
    case 65535:
      return "Last";
    default:
      return "";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Page,
    ::testing::Values(
        PageCase{"CounterWithoutLabels", [](Registry& r) { r.AddCounter("jobs_total", "Jobs done.").Inc(3); },
                 "# HELP jobs_total Jobs done.\n# TYPE jobs_total counter\njobs_total 3\n"},
        PageCase{"HelpEscapesBackslashAndNewlineButNotQuotes",
                 [](Registry& r) { r.AddGauge("g", "a \\ b\n\"c\"").Set(-1.5); },
                 "# HELP g a \\\\ b\\n\"c\"\n# TYPE g gauge\ng -1.5\n"},
        PageCase{"GaugeSpecialValues",
                 [](Registry& r) {
                   // The positive infinity carries an explicit plus sign on the page. Empty help
                   // text still leaves the space after the metric name, hence the trailing blank
                   // in the expected HELP lines.
                   r.AddGauge("a", "").Set(std::numeric_limits<double>::infinity());
                   r.AddGauge("b", "").Set(-std::numeric_limits<double>::infinity());
                   r.AddGauge("c", "").Set(std::nan(""));
                 },
                 "# HELP a \n# TYPE a gauge\na +Inf\n# HELP b \n# TYPE b gauge\nb -Inf\n"
                 "# HELP c \n# TYPE c gauge\nc NaN\n"},
        PageCase{"ComputedGaugeWithEscapedLabelValues",
                 [](Registry& r) {
                   // The first label value is a, backslash, b, quote, c, newline, d. Label values
                   // escape all three special characters, while help text leaves the quote as it
                   // is.
                   r.AddGaugeFunc("q_depth", "Queued.", {"queue"}, [] {
                     return std::vector<Sample>{{{"a\\b\"c\nd"}, 2}, {{"ops"}, 0}};
                   });
                 },
                 "# HELP q_depth Queued.\n# TYPE q_depth gauge\nq_depth{queue=\"a\\\\b\\\"c\\nd\"} 2\n"
                 "q_depth{queue=\"ops\"} 0\n"},
        PageCase{"ComputedGaugeWithoutLabels",
                 [](Registry& r) { r.AddGaugeFunc("open", "Open.", [] { return 42.0; }); },
                 "# HELP open Open.\n# TYPE open gauge\nopen 42\n"},
        PageCase{"HistogramBucketsAreCumulativeAndInclusive",
                 [](Registry& r) {
                   // 0.5 lies exactly on the first bound and counts there, giving 1. The bound 1
                   // adds 0.75 for 2, the bound 2.5 adds nothing and stays at 2, and 3.0 shows
                   // only under +Inf, for 3. The sum is 0.5 + 0.75 + 3.0 = 4.25.
                   auto& h = r.AddHistogram("lat_seconds", "Latency.", {0.5, 1, 2.5});
                   for (double v : {0.5, 0.75, 3.0}) h.Observe(v);
                 },
                 "# HELP lat_seconds Latency.\n# TYPE lat_seconds histogram\n"
                 "lat_seconds_bucket{le=\"0.5\"} 1\nlat_seconds_bucket{le=\"1\"} 2\n"
                 "lat_seconds_bucket{le=\"2.5\"} 2\nlat_seconds_bucket{le=\"+Inf\"} 3\n"
                 "lat_seconds_sum 4.25\nlat_seconds_count 3\n"},
        PageCase{"EmptyHistogramShowsZeroBuckets", [](Registry& r) { r.AddHistogram("h", "", {1}); },
                 "# HELP h \n# TYPE h histogram\nh_bucket{le=\"1\"} 0\nh_bucket{le=\"+Inf\"} 0\nh_sum 0\nh_count 0\n"},
        PageCase{
            "HistogramFamilyPutsLeAfterItsLabels",
            [](Registry& r) {
              // The child "write" is made first but "read" is printed first, so children are
              // ordered by label value and not by creation. 0.02 is above the only bound, 0.01, so
              // it counts just in +Inf.
              auto& f = r.AddHistogramFamily("sql_seconds", "SQL.", {"queue"}, {0.01});
              f.With({"write"}).Observe(0.02);
              f.With({"read"}).Observe(0.001);
            },
            "# HELP sql_seconds SQL.\n# TYPE sql_seconds histogram\n"
            "sql_seconds_bucket{queue=\"read\",le=\"0.01\"} 1\nsql_seconds_bucket{queue=\"read\",le=\"+Inf\"} 1\n"
            "sql_seconds_sum{queue=\"read\"} 0.001\nsql_seconds_count{queue=\"read\"} 1\n"
            "sql_seconds_bucket{queue=\"write\",le=\"0.01\"} 0\nsql_seconds_bucket{queue=\"write\",le=\"+Inf\"} 1\n"
            "sql_seconds_sum{queue=\"write\"} 0.02\nsql_seconds_count{queue=\"write\"} 1\n"},
        PageCase{"CounterFamilyWithTwoLabelsOrderedByValues",
                 [](Registry& r) {
                   // The values compare label by label: "activity" comes before "main", and within
                   // "main" the result decides, "ok" before "rejected". The calls run in another
                   // order on purpose.
                   auto& f = r.AddCounterFamily("loads_total", "Loads.", {"kind", "result"});
                   f.With({"main", "rejected"}).Inc();
                   f.With({"activity", "ok"}).Inc(2);
                   f.With({"main", "ok"}).Inc();
                 },
                 "# HELP loads_total Loads.\n# TYPE loads_total counter\n"
                 "loads_total{kind=\"activity\",result=\"ok\"} 2\nloads_total{kind=\"main\",result=\"ok\"} 1\n"
                 "loads_total{kind=\"main\",result=\"rejected\"} 1\n"},
        PageCase{"IdCountersShowOnlyCountedIdentifiersWithTheirNames",
                 [](Registry& r) {
                   // Counted from high to low but printed in ascending order. Identifier 0 gets a
                   // line because it was counted, even though it has no name; identifiers that
                   // were not counted get none.
                   auto& c = r.AddIdCounters("msgs_total", "Messages.", names);
                   c.Inc(65535);
                   c.Inc(7, 2);
                   c.Inc(0);
                 },
                 "# HELP msgs_total Messages.\n# TYPE msgs_total counter\n"
                 "msgs_total{id=\"0\",name=\"\"} 1\nmsgs_total{id=\"7\",name=\"C2SLogin\"} 2\n"
                 "msgs_total{id=\"65535\",name=\"Last\"} 1\n"},
        PageCase{"IdCountersWithoutNamerAndNothingCounted",
                 [](Registry& r) { r.AddIdCounters("none_total", "Nothing yet."); },
                 "# HELP none_total Nothing yet.\n# TYPE none_total counter\n"},
        PageCase{
            "IdHistograms",
            [](Registry& r) { r.AddIdHistograms("handle_seconds", "", {0.001}, names).Observe(7, 0.5); },
            "# HELP handle_seconds \n# TYPE handle_seconds histogram\n"
            "handle_seconds_bucket{id=\"7\",name=\"C2SLogin\",le=\"0.001\"} 0\n"
            "handle_seconds_bucket{id=\"7\",name=\"C2SLogin\",le=\"+Inf\"} 1\n"
            "handle_seconds_sum{id=\"7\",name=\"C2SLogin\"} 0.5\nhandle_seconds_count{id=\"7\",name=\"C2SLogin\"} 1\n"},
        PageCase{"MetricsInRegistrationOrder",
                 [](Registry& r) {
                   // "z" stays ahead of "a_total", so metrics are not sorted by name. The
                   // untouched counter prints 0, whereas a family or an identifier metric without
                   // children prints its header alone.
                   r.AddGauge("z", "").Set(1);
                   r.AddCounter("a_total", "");
                 },
                 "# HELP z \n# TYPE z gauge\nz 1\n# HELP a_total \n# TYPE a_total counter\na_total 0\n"}),
    [](const ::testing::TestParamInfo<PageCase>& info) { return std::string(info.param.name); });

// The expected texts are the shortest that read back as the same double: 0.005 stays short, while
// 0.1 + 0.2 needs 17 digits to differ from 0.3. Exponents appear only where they are shorter, so
// 123456789 stays plain and 1e20 does not.
TEST(FormatValue, Numbers) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-3, "-3"},
      {2.5, "2.5"},
      {0.005, "0.005"},
      {1e-05, "1e-05"},
      {123456789, "123456789"},
      {1e20, "1e+20"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.v;
}

// The two valid registrations come first. They are what the conflicting cases collide with, and
// their output is all that may be on the page afterwards.
TEST(Registry, RejectsBadNamesAndConflictingRegistrations) {
  Registry r;
  r.AddCounter("taken_total", "");
  r.AddCounterFamily("fam_total", "", {"kind"});
  // The lambdas share one registry by reference, so anything a refused call left behind would show
  // up in the page compared at the end.
  struct Case {
    const char* what;
    std::function<void()> add;
  } cases[] = {
      {"empty name", [&] { r.AddCounter("", ""); }},
      {"name starting with a digit", [&] { r.AddCounter("1abc", ""); }},
      {"name with a dash", [&] { r.AddGauge("a-b", ""); }},
      {"label starting with __", [&] { r.AddCounterFamily("x_total", "", {"__x"}); }},
      {"label with a colon", [&] { r.AddCounterFamily("y_total", "", {"a:b"}); }},
      {"le on a histogram", [&] { r.AddHistogramFamily("h", "", {"le"}, {1}); }},
      {"bounds not increasing",
       [&] {
         // Equal neighbours are refused too: the bounds must rise strictly.
         r.AddHistogram("h2", "", {1, 1});
       }},
      {"infinite bound",
       [&] {
         // Rendering adds the +Inf bucket itself, so a bound of infinity would name the same
         // bucket twice.
         r.AddHistogram("h3", "", {1, std::numeric_limits<double>::infinity()});
       }},
      {"same name, other kind", [&] { r.AddGauge("taken_total", ""); }},
      {"same name, other labels", [&] { r.AddCounterFamily("fam_total", "", {"other"}); }},
      {"too few label values", [&] { r.AddCounterFamily("fam_total", "", {"kind"}).With({}); }},
      {"too many label values",
       [&] {
         // Here and in the case before, registering again with the same labels succeeds and With()
         // is what throws. No child may be left by it, as the final page shows fam_total without
         // samples.
         r.AddCounterFamily("fam_total", "", {"kind"}).With({"a", "b"});
       }},
  };
  for (const auto& c : cases) EXPECT_THROW(c.add(), std::invalid_argument) << c.what;
  // Nothing half-registered by a failed call.
  EXPECT_EQ(r.Render(),
            "# HELP taken_total \n# TYPE taken_total counter\ntaken_total 0\n"
            "# HELP fam_total \n# TYPE fam_total counter\n");
}

// The same name, kind and labels lead back to the existing object, even when the help text
// differs, so separate pieces of code can share a metric.
TEST(Registry, RegisteringAgainReturnsTheSameMetric) {
  Registry r;
  Counter& a = r.AddCounter("c_total", "first");
  Counter& b = r.AddCounter("c_total", "second");
  EXPECT_EQ(&a, &b);
  IdCounters& i = r.AddIdCounters("i_total", "", names);
  EXPECT_EQ(&i, &r.AddIdCounters("i_total", "", names));
  // A computed gauge takes the newest callback.
  r.AddGaugeFunc("g", "", [] { return 1.0; });
  r.AddGaugeFunc("g", "", [] { return 2.0; });
  // The leading newline ties the match to the start of a line, so neither the HELP nor the TYPE
  // line can satisfy it.
  EXPECT_NE(r.Render().find("\ng 2\n"), std::string::npos) << r.Render();
}

TEST(Registry, AFailingCallbackShowsNoSamplesAndSpoilsNothingElse) {
  Registry r;
  // The exception stays inside Render(): this gauge keeps its header and loses only its sample.
  r.AddGaugeFunc("bad", "", []() -> double { throw std::runtime_error("boom"); });
  // The first sample has no value for the label "a" and is dropped by itself; the second one, from
  // the same callback, is still printed.
  r.AddGaugeFunc("wrong_labels", "", {"a"}, [] { return std::vector<Sample>{{{}, 1}, {{"x"}, 2}}; });
  r.AddCounter("after_total", "").Inc();
  EXPECT_EQ(r.Render(),
            "# HELP bad \n# TYPE bad gauge\n"
            "# HELP wrong_labels \n# TYPE wrong_labels gauge\nwrong_labels{a=\"x\"} 2\n"
            "# HELP after_total \n# TYPE after_total counter\nafter_total 1\n");
}

// Many tasks updating the same metrics while the page is rendered: no update is lost, the first
// observation of an identifier makes exactly one histogram, and a family hands out one child.
TEST(Concurrency, IncrementsFromManyTasksAllCount) {
  Registry r;
  Counter& c = r.AddCounter("c_total", "");
  Gauge& g = r.AddGauge("g", "");
  IdCounters& ids = r.AddIdCounters("ids_total", "");
  IdHistograms& hs = r.AddIdHistograms("h_seconds", "", {0.5});
  CounterFamily& fam = r.AddCounterFamily("f_total", "", {"k"});
  constexpr int kTasks = 8;
  constexpr int kEach = 20000;
  std::vector<Counter*> children(kTasks);
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      // The index is captured by value because the loop goes on changing t while the task runs.
      // Everything else is shared by reference and declared outside the block whose end joins the
      // tasks.
      tasks.emplace_back([&, t] {
        // Each task writes only its own slot, so the vector needs no lock.
        children[t] = &fam.With({"same"});
        for (int i = 0; i < kEach; ++i) {
          c.Inc();
          g.Add(1);
          ids.Inc(static_cast<uint16_t>(i % 3));
          // Odd rounds fall below the bound 0.5 and even ones above it, so exactly half of the
          // observations land in the first bucket.
          hs.Observe(4242, (i % 2) ? 0.25 : 1.0);
          children[t]->Inc();
        }
      });
    }
    // The rendered text is thrown away: this task is here to read the metrics while the others
    // change them.
    tasks.emplace_back([&] {
      for (int i = 0; i < 20; ++i) (void)r.Render();
    });
  }
  // The block above has joined all tasks, so these reads see final values: 8 * 20000 = 160000
  // updates.
  EXPECT_EQ(c.Value(), uint64_t(kTasks) * kEach);
  EXPECT_EQ(g.Value(), double(kTasks) * kEach);
  EXPECT_EQ(ids.Value(0) + ids.Value(1) + ids.Value(2), uint64_t(kTasks) * kEach);
  for (Counter* child : children) EXPECT_EQ(child, children[0]);
  EXPECT_EQ(children[0]->Value(), uint64_t(kTasks) * kEach);
  const Histogram* h = hs.Find(4242);
  ASSERT_NE(h, nullptr);
  auto s = h->Snap();
  EXPECT_EQ(s.count, uint64_t(kTasks) * kEach);
  EXPECT_EQ(s.cumulative[0], uint64_t(kTasks) * kEach / 2);
  // Each pair of rounds adds 0.25 + 1.0 = 1.25, and there are 8 * 10000 pairs, which makes 100000.
  EXPECT_DOUBLE_EQ(s.sum, kTasks * (kEach / 2) * 1.25);
  // Looking up an identifier that was never observed gives null and does not create a histogram.
  EXPECT_EQ(hs.Find(4243), nullptr);
}

}  // namespace
}  // namespace com::metrics
