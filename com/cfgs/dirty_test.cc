/*
 * Checks DirtyFilter directly with tables of texts and expected results, then the same operations
 * through a ConfigStore filled by ParseDirtyWords. The first table sends each text through both
 * Filter and Replace, so a row shows which characters matched and what was left around them. The
 * second table covers Validate, which alone skips noise.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/cfgs/dirty.h"
#include "com/cfgs/store.h"
#include "pb/msg_config.pb.h"

namespace {

using com::cfgs::DirtyFilter;

// In "ushers!", "she" covers characters 1 to 3 and "hers" 2 to 5, so only "u" and "!" remain. The
// literal in the last row is split after \xff because a hex escape takes in all hex digits that
// follow, and b, a and d are hex digits.
TEST(DirtyWords, FilterAndReplaceCoverEveryOccurrence) {
  struct {
    const char* title;
    std::vector<std::string> words;
    const char* text;
    const char* filtered;
    const char* replaced;  // with '*'
  } cases[] = {
      {"words anywhere, several times", {"bad", "坏蛋"}, "a bad 坏蛋 badbad", "a   ", "a *** ** ******"},
      {"overlapping words are both removed", {"abc", "bcd"}, "abcde", "e", "****e"},
      {"a word inside another", {"he", "she", "hers"}, "ushers!", "u!", "u*****!"},
      {"no word: unchanged", {"bad"}, "good", "good", "good"},
      {"empty words are ignored", {"", "x"}, "axb", "ab", "a*b"},
      {"case matters", {"bad"}, "BAD bad", "BAD ", "BAD ***"},
      {"bytes that are not UTF-8 pass through",
       {"bad"},
       "\xff"
       "bad\xc3",
       "\xff\xc3",
       "\xff***\xc3"},
  };
  for (const auto& c : cases) {
    DirtyFilter f(c.words);
    EXPECT_EQ(f.Filter(c.text), c.filtered) << c.title;
    EXPECT_EQ(f.Replace(c.text, U'*'), c.replaced) << c.title;
  }
  // Every character of a word becomes one replacement character, whatever its width.
  EXPECT_EQ(DirtyFilter({"坏蛋"}).Replace("x坏蛋y", U'口'), "x口口y");
}

TEST(DirtyWords, ValidateIgnoresNoiseAndNamesTheFirstWord) {
  // "cd" lies inside "abcde" and ends one character earlier, so the pair shows that the earliest
  // end wins over the longer word.
  DirtyFilter f({"bad", "cd", "abcde", "坏蛋"});
  struct {
    const char* text;
    const char* word;
  } cases[] = {
      {"fine text", ""},
      {"b a d", "bad"},
      {"b|a&d%$@*", "bad"},
      {"b\ta\nd", "bad"},
      {"坏\xe3\x80\x80蛋", "坏蛋"},  // an ideographic space between
      {"abcde", "cd"},               // ends first
      {"xx bad cd", "bad"},
  };
  for (const auto& c : cases) {
    auto [word, ok] = f.Validate(c.text);
    EXPECT_EQ(word, c.word) << c.text;
    // An empty word column means the text is expected to be valid.
    EXPECT_EQ(ok, std::string(c.word).empty()) << c.text;
  }
}

// Both lists are named "chat", so "old" passing through untouched proves the first list is gone,
// not merged. The name "name" is never added and exercises the lookup that finds no list.
TEST(DirtyWords, StoreListsByName) {
  pb::MsgOriginalCfgs cfgs;
  auto* a = cfgs.add_dirtywords();
  a->set_key("chat");
  a->add_value("old");
  auto* b = cfgs.add_dirtywords();
  b->set_key("chat");
  b->add_value("bad");
  auto store = com::cfgs::NewCfgStore();
  com::cfgs::ParseDirtyWords(cfgs, *store);
  // The later list of a name replaces the earlier one.
  EXPECT_EQ(store->Filter("chat", "old bad"), "old ");
  EXPECT_EQ(store->Replace("chat", "old bad", U'#'), "old ###");
  EXPECT_EQ(store->Validate("chat", "b a d"), (std::pair<std::string, bool>{"bad", false}));
  // No list of that name: unchanged, valid.
  EXPECT_EQ(store->Filter("name", "bad"), "bad");
  EXPECT_EQ(store->Replace("name", "bad", U'#'), "bad");
  EXPECT_EQ(store->Validate("name", "bad"), (std::pair<std::string, bool>{"", true}));
}

}  // namespace
