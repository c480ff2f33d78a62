/*
 * Checks the two steps that turn a folder of configuration files into records: LoadFolder fills a
 * pb::MsgOriginalCfgs message from the files, and Reload turns that message into a store that
 * answers typed lookups. The Folder tests write small files into a temporary directory and look at
 * the message or the error alone, without a store. The SampleConfig test runs both steps on the
 * configuration in the source tree and follows keys from one table into the next. A false result
 * from LoadFolder or Reload means success; a true one from LoadFolder holds the error text.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "com/cfgs/store.h"
#include "pb/msg.pb.h"
#include "pb/msg_cfg_auto.pb.h"
#include "testsupport/process.h"
#include "tools/manage/folder.h"

namespace {

namespace fs = std::filesystem;
using tools::manage::Expand;
using tools::manage::LoadFolder;

using testsupport::TempDir;

TEST(Folder, ExpandsEnvironmentNamesWithDefaults) {
  std::map<std::string, std::string> env{{"A", "1"}, {"EMPTY", ""}};
  std::string missing;
  // A default also replaces a name that is set but empty, so EMPTY gives "d" like an absent name
  // would, while A keeps its 1 although a default is offered.
  EXPECT_EQ(Expand("x${A}y ${B:-two} ${EMPTY:-d} ${A:-z}", &env, &missing), "x1y two d 1");
  EXPECT_TRUE(missing.empty());
  // A name with neither value nor default expands to nothing and is reported in `missing`; the
  // space between the two names is what remains after "p=".
  EXPECT_EQ(Expand("p=${SECRET} ${OTHER}", &env, &missing), "p= ");
  EXPECT_EQ(missing, "SECRET, OTHER");
  // An opening without its closing brace is plain text, not an error.
  EXPECT_EQ(Expand("no ${ end", &env, &missing), "no ${ end");
}

TEST(Folder, EveryKindOfFileBecomesItsPart) {
  TempDir d;
  // Mixes both line endings with an empty line and a line of spaces, leaving one title and two
  // rows.
  d.write("B.txt", "^ ID:int\r\n\r\n1\n  \n#2\n");
  d.write("A.txt", "^MsgItemCfg ID:ID\n4\n");
  // A key under a section carries it as a prefix, so port becomes "[db]port"; top stands before
  // the first section and stays bare. Lines starting with ";" or "#" are dropped here, unlike the
  // "#" rows of a table.
  d.write("s.ini", "; comment\ntop = 1\n[db]\nport = 3306\n# another\nurl = %([db]port)\n");
  d.write("dirtywords/chat.txt", "bad\n\n 坏蛋 \n");
  d.write("other/Shop.xml", "<shop/>");
  d.write("other/README", "x");
  // The sizes checked below show that this file lands in no part, while other/README is taken even
  // without an extension.
  d.write("notes.md", "ignored");
  pb::MsgOriginalCfgs c;
  ASSERT_FALSE(LoadFolder(d.path().string(), c));
  ASSERT_EQ(c.tablecfgs_size(), 2);
  EXPECT_EQ(c.tablecfgs(0).filename(), "A");  // name order
  EXPECT_EQ(c.tablecfgs(1).filename(), "B");
  EXPECT_EQ(c.tablecfgs(1).title(), "^ ID:int");
  ASSERT_EQ(c.tablecfgs(1).lines_size(), 2);  // blank lines dropped, "#" rows kept
  EXPECT_EQ(c.tablecfgs(1).lines(1), "#2");
  ASSERT_EQ(c.inicfg_size(), 3);
  EXPECT_EQ(c.inicfg(0).key(), "top");
  EXPECT_EQ(c.inicfg(1).key(), "[db]port");
  EXPECT_EQ(c.inicfg(2).value(), "%([db]port)");  // references are resolved by the receiver
  ASSERT_EQ(c.dirtywords_size(), 1);
  EXPECT_EQ(c.dirtywords(0).key(), "chat");
  EXPECT_EQ(c.dirtywords(0).value_size(), 2);
  ASSERT_EQ(c.othercfgs_size(), 2);
  EXPECT_EQ(c.othercfgs(1).filename(), "Shop");
  EXPECT_EQ(c.othercfgs(1).fileext(), "xml");
  EXPECT_EQ(c.othercfgs(1).filebody(), "<shop/>");
  // README sorts before Shop, so index 0 is the file without an extension.
  EXPECT_EQ(c.othercfgs(0).fileext(), "");
}

TEST(Folder, ErrorsNameTheProblemNotTheSecret) {
  TempDir d;
  pb::MsgOriginalCfgs c;
  EXPECT_TRUE(LoadFolder(d.path().string() + "/nope", c));
  // Once blank lines are dropped nothing is left to serve as the title.
  d.write("E.txt", "\n\n");
  auto err = LoadFolder(d.path().string(), c);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("E.txt has no title"), std::string::npos);

  // A second folder, because E.txt would still make a load of the first one fail.
  TempDir e;
  e.write("dbcfg.txt", "^MsgDBCfg ID:ID Password:Password\n1 ${MANAGE_TEST_UNSET_SECRET}\n");
  pb::MsgOriginalCfgs c2;
  err = LoadFolder(e.path().string(), c2);
  ASSERT_TRUE(err);
  // The error must give the name of the unset variable, so that an operator knows which one to
  // set.
  EXPECT_NE(err->find("MANAGE_TEST_UNSET_SECRET"), std::string::npos);
}

// The sample configuration parses, and holds what the game rules need.
TEST(SampleConfig, LoadsAndIsPlayable) {
  // Names are expanded while the folder loads, so both variables must be set before LoadFolder
  // runs.
  setenv("GAME_DB_PASSWORD", "s3cret-from-env", 1);
  setenv("GAME_DB_PORT", "33061", 1);
  pb::MsgOriginalCfgs c;
  ASSERT_FALSE(LoadFolder(testsupport::SourceDir() + "/config", c));
  auto store = com::cfgs::NewCfgStore();
  ASSERT_FALSE(com::cfgs::Reload(c, *store));
  unsetenv("GAME_DB_PASSWORD");
  unsetenv("GAME_DB_PORT");

  const auto* hero = store->GetRecord<pb::MsgHeroCfg>("HeroAttri", 101);
  ASSERT_NE(hero, nullptr);
  EXPECT_EQ(hero->skill_size(), 2);
  // JoinKey builds the key of a table that is keyed by more than one column; the hero's own type
  // links the tables.
  const auto* level = store->GetRecord<pb::MsgHeroLevelCfg>("HeroLevel", com::cfgs::JoinKey(hero->type(), 1));
  ASSERT_NE(level, nullptr);
  EXPECT_GT(level->needexp(), 0u);
  const auto* star = store->GetRecord<pb::MsgHeroStarCfg>("HeroStar", com::cfgs::JoinKey(hero->type(), 1));
  ASSERT_NE(star, nullptr);
  EXPECT_GT(star->levellimit(), 1u);
  const auto* rank =
      store->GetRecord<pb::MsgHeroPinJieCfg>("HeroPinJie", com::cfgs::JoinKey(hero->type(), 1, hero->job()));
  ASSERT_NE(rank, nullptr);
  // The cost is itself a key into GoodsList, so this catches a reference to an item that does not
  // exist.
  EXPECT_NE(store->GetRecord<pb::MsgItemCfg>("GoodsList", rank->cost()), nullptr);

  const auto* exp = store->GetRecord<pb::MsgItemCfg>("GoodsList", 4);
  ASSERT_NE(exp, nullptr);
  EXPECT_GT(exp->param1(), 0u);
  EXPECT_EQ(exp->name(), "经验书");
  // This table is keyed by the enum value's name as text, and its record's id leads on to
  // GoodsList.
  const auto* gold = store->GetRecord<pb::MsgSpecialItemCfg>("SpecialItem", pb::ESpecialItem_Name(pb::JinBi));
  ASSERT_NE(gold, nullptr);
  EXPECT_NE(store->GetRecord<pb::MsgItemCfg>("GoodsList", gold->id()), nullptr);

  ASSERT_NE(store->GetRecord<pb::MsgRegionList>("RegionList", 1), nullptr);
  EXPECT_EQ(store->GetRecord<pb::MsgRegionList>("RegionList", 1)->checktype(), 0u);  // local battle
  EXPECT_NE(store->GetRecord<pb::MsgRegionList>("RegionList", 2)->checktype(), 0u);  // fight center

  const auto* db = store->GetRecord<pb::MsgDBCfg>("dbcfg", 1);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->ip(), "127.0.0.1");
  // The port and password come from the variables set above, which shows that expanded values
  // reach typed fields.
  EXPECT_EQ(db->port(), 33061u);
  EXPECT_EQ(db->user(), "game");
  EXPECT_EQ(db->password(), "s3cret-from-env");

  EXPECT_EQ(store->GetIniString("mail", "title"), "chat notice");
  // The letters are spaced out, and the second result is still expected to be false.
  EXPECT_EQ(store->Validate("chat", "b a d w o r d").second, false);

  // A fresh message and store, so TripAward can only come from this folder.
  pb::MsgOriginalCfgs act;
  ASSERT_FALSE(LoadFolder(testsupport::SourceDir() + "/config/yyact", act));
  auto actStore = com::cfgs::NewCfgStore();
  ASSERT_FALSE(com::cfgs::Reload(act, *actStore));
  const auto* trip = actStore->GetRecord<pb::MsgTripAward>("TripAward", 1);
  ASSERT_NE(trip, nullptr);
  EXPECT_EQ(trip->awards_size(), 2);
}

}  // namespace
