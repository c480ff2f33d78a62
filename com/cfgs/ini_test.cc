#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "com/cfgs/store.h"
#include "com/cfgs/testing.h"
#include "pb/msg_config.pb.h"

namespace {

using com::cfgs::NewCfgStore;
using com::cfgs::test::LogCapture;

std::shared_ptr<com::cfgs::SConfigStore> load(const std::vector<std::pair<std::string, std::string>>& kvs) {
  pb::MsgOriginalCfgs cfgs;
  for (const auto& [k, v] : kvs) {
    auto* kv = cfgs.add_inicfg();
    kv->set_key(k);
    kv->set_value(v);
  }
  auto store = NewCfgStore();
  com::cfgs::ParserIni(cfgs, *store);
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
  EXPECT_EQ(store->InitBool("on"), true);
  EXPECT_EQ(store->InitBool("off"), false);
  EXPECT_FALSE(store->InitBool("maybe"));
  EXPECT_FALSE(store->IniString("absent"));
}

}  // namespace
