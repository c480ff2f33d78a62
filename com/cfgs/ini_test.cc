#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "com/cfgs/store.h"
#include "com/cfgs/testing.h"
#include "pb/msg_config.pb.h"
#include "testsupport/log_capture.h"

namespace {

using com::cfgs::NewCfgStore;
using testsupport::LogCapture;

std::shared_ptr<com::cfgs::ConfigStore> load(const std::vector<std::pair<std::string, std::string>>& kvs) {
  pb::MsgOriginalCfgs cfgs;
  for (const auto& [k, v] : kvs) {
    auto* kv = cfgs.add_inicfg();
    kv->set_key(k);
    kv->set_value(v);
  }
  auto store = NewCfgStore();
  com::cfgs::ParseIni(cfgs, *store);
  return store;
}

TEST(Ini, ReferencesResolve) {
  struct {
    const char* title;
    std::vector<std::pair<std::string, std::string>> entries;
    const char* key;
    const char* want;
  } cases[] = {
      {"one reference", {{"p", "x"}, {"q", "pre %(p) post"}}, "q", "pre x post"},
      {"a chain, whatever the order", {{"v", "%(p)"}, {"p", "%(r)"}, {"r", "y"}}, "v", "y"},
      {"a chain the other way", {{"r", "y"}, {"p", "%(r)"}, {"v", "%(p)"}}, "v", "y"},
      {"a missing key becomes empty", {{"v", "a%(missing)b"}}, "v", "ab"},
      {"no closing parenthesis: unchanged", {{"p", "x"}, {"v", "%(p without"}}, "v", "%(p without"},
      {"two references on a line are one greedy match", {{"p", "x"}, {"q", "y"}, {"v", "%(p)-%(q)"}}, "v", ""},
      {"...unless that name exists", {{"p)-%(q", "both"}, {"v", "<%(p)-%(q)>"}}, "v", "<both>"},
      {"a match ends at its line", {{"p", "x"}, {"q", "y"}, {"v", "a %(p)\nb %(q) c"}}, "v", "a x\nb y c"},
      {"a later equal key overwrites", {{"p", "1"}, {"p", "2"}, {"v", "%(p)"}}, "v", "2"},
      {"section keys are referenced in full", {{"[db]host", "h"}, {"url", "%([db]host):1"}}, "url", "h:1"},
      {"greedy: the last ) of the line closes", {{"[db]host", "h"}, {"url", "tcp(%([db]host))"}}, "url", "tcp("},
  };
  for (const auto& c : cases) {
    auto store = load(c.entries);
    EXPECT_EQ(store->IniString(c.key), c.want) << c.title;
  }
}

TEST(Ini, CyclesEndAndAreLogged) {
  LogCapture log;
  auto store = load({{"a", "%(a)"}, {"b", "x%(c)"}, {"c", "y%(b)"}, {"d", "ok"}});
  // Unsettled values stay as sent; the rest of the entries load normally.
  EXPECT_EQ(store->IniString("a"), "%(a)");
  EXPECT_EQ(store->IniString("d"), "ok");
  EXPECT_TRUE(log.Has("ini a does not settle"));
  EXPECT_TRUE(log.Has("does not settle"));
}

// Self-references with many unclosed "%(" grow the value every round: expansion stays bounded and
// cheap (each round looks at the value once), and the value is kept as sent.
TEST(Ini, GrowingSelfReferencesEndQuickly) {
  LogCapture log;
  const std::string small = "%(a)%(%(%(%(%(%(%(";
  std::string big = "%(b)";
  while (big.size() < 64) big += "%(";
  auto store = load({{"a", small}, {"b", big}, {"c", "%(d"}, {"d", "fine"}});
  EXPECT_EQ(store->IniString("a"), small);
  EXPECT_EQ(store->IniString("b"), big);
  EXPECT_EQ(store->IniString("c"), "%(d");
  EXPECT_EQ(store->IniString("d"), "fine");
  EXPECT_TRUE(log.Has("ini a does not settle"));
  EXPECT_TRUE(log.Has("ini b does not settle"));
}

// A self-reference that grows by kilobytes each round stops at the bytes one value may move, long
// before its replacement limit; the value is kept as sent.
TEST(Ini, ExpansionOfOneValueIsBounded) {
  LogCapture log;
  std::string wide = "%(w)";
  for (int i = 0; i < 1000; ++i) wide += "%(";
  auto store = load({{"w", wide}, {"ok", "%(w2)"}, {"w2", "fine"}});
  EXPECT_EQ(store->IniString("w"), wide);
  EXPECT_EQ(store->IniString("ok"), "fine");
  EXPECT_TRUE(log.Has("ini w does not settle within")) << log.Text();
}

// Each value that refers to a large one and to the value resolved before it holds both: without a
// bound on the bytes a value may move, 200 short entries would grow to gigabytes (the k-th holds k
// copies). Values that would grow that way stay as sent.
TEST(Ini, ChainsOfLargeValuesAreBounded) {
  const int entries = 200;
  std::vector<std::string> keys{"x"};
  for (int i = 0; i < entries; ++i) keys.push_back("e" + std::to_string(i));
  // The order in which the store's map hands out its entries, i.e. the order they resolve in.
  com::cfgs::TextMap<std::string> order;
  for (const auto& k : keys) order.insert_or_assign(k, std::string());
  std::string previous, first;
  for (auto& [k, v] : order) {
    if (k == "x") continue;
    v = previous.empty() ? "%(x)" : "%(x)\n%(" + previous + ")";
    if (previous.empty()) first = k;
    previous = k;
  }
  order["x"] = std::string(60000, 'x');
  // Sent in the order the keys were first inserted above, the store's map orders them alike.
  std::vector<std::pair<std::string, std::string>> kvs;
  for (const auto& k : keys) kvs.emplace_back(k, order.at(k));

  LogCapture log;
  auto store = load(kvs);
  size_t total = 0;
  for (const auto& [k, v] : store->ini_map) total += v.size();
  EXPECT_LT(total, size_t{16} << 20);
  EXPECT_TRUE(log.Has("kept unresolved")) << log.Text();
  EXPECT_EQ(store->IniString(first), std::string(60000, 'x')) << "the first entries to resolve did";
}

// Many values that each copy a large one: resolution stops once all values together have moved
// their share, and the rest stay as sent.
TEST(Ini, ExpansionOfAllValuesIsBounded) {
  std::vector<std::pair<std::string, std::string>> kvs{{"x", std::string(60000, 'x')}};
  for (int i = 0; i < 1000; ++i) kvs.emplace_back("e" + std::to_string(i), "%(x)");
  LogCapture log;
  auto store = load(kvs);
  size_t total = 0, resolved = 0;
  for (const auto& [k, v] : store->ini_map) {
    total += v.size();
    if (k == "x") continue;
    if (v.size() == 60000) {
      ++resolved;
    } else {
      EXPECT_EQ(v, "%(x)") << k;
    }
  }
  EXPECT_LT(total, size_t{16} << 20);
  EXPECT_GT(resolved, 100u);
  EXPECT_LT(resolved, 1000u);
  EXPECT_TRUE(log.Has("values kept unresolved")) << log.Text();
}

TEST(Ini, TypedReads) {
  auto store = load({{"[db]port", "3306"},
                     {"[db]bad", "12abc"},
                     {"rate", "1.5"},
                     {"on", "TRUE"},
                     {"off", "f"},
                     {"maybe", "yes"},
                     {"neg", "-7"}});
  EXPECT_EQ(store->GetIniInt("db", "port"), 3306);
  EXPECT_EQ(store->GetIniString("db", "port"), "3306");
  EXPECT_FALSE(store->GetIniInt("db", "bad"));
  EXPECT_FALSE(store->GetIniInt("", "port"));  // the bare key is another key
  EXPECT_EQ(store->IniInt("neg"), -7);
  EXPECT_EQ(store->IniFloat("rate"), 1.5f);
  EXPECT_FALSE(store->IniFloat("maybe"));
  EXPECT_EQ(store->IniBool("on"), true);
  EXPECT_EQ(store->IniBool("off"), false);
  EXPECT_FALSE(store->IniBool("maybe"));
  EXPECT_FALSE(store->IniString("absent"));
}

}  // namespace
