/*
 * Checks configuration tables from text to typed lookup. A title and data lines go through
 * ParseTable or ParseTables into a ConfigStore, and the result is compared as rendered text or
 * read back through the store's queries. The TextTable cases that use the parse helper get one
 * string back, either the rendered table or "error: " and a message, so accepted and refused
 * tables are compared in the same way. The Queries fixture loads four small tables before each of
 * its tests and covers lookups, conversions, key lists and iteration. Log messages of failed
 * queries are read through a LogCapture created before the calls it watches.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/cfgs/field_separator.h"
#include "com/cfgs/store.h"
#include "com/cfgs/testing.h"
#include "pb/msg_cfg_auto.pb.h"
#include "pb/msg_config.pb.h"
#include "testsupport/log_capture.h"

namespace {

using com::cfgs::ConfigStore;
using com::cfgs::NewCfgStore;
using com::cfgs::ParseTable;
using com::cfgs::test::Render;
using com::cfgs::test::Table;
using testsupport::LogCapture;

// One table to parse and the exact text it must give. The title is used just in the failure
// message, so a failing row of a long list can be told from the others.
struct Case {
  const char* title;
  const char* head;
  std::vector<std::string> lines;
  const char* rows;  // Render() of the parsed table
};

// Each call parses into a store of its own, so no case sees rows left by another. The table is
// named T, which is why the expected error texts below say "table T".
const auto parse = com::cfgs::test::ParseToText;

TEST(TextTable, LinesBecomeRows) {
  const std::vector<Case> cases = {
      {"scalar columns",
       "^ ID:int Name:string Rate:float On:bool",
       {"7 abc 1.5 T"},
       "7: ID=7 Name=abc Rate=1.5 On=true"},
      {"a leading # is dropped, the line still counts",
       "^ ID:int Name:string Rate:float On:bool",
       {"#7 abc 1.5 T"},
       "7: ID=7 Name=abc Rate=1.5 On=true"},
      {"a later equal key replaces the row", "^ ID:int Name:string", {"7 y", "7 x"}, "7: ID=7 Name=x"},
      {"a replaced row keeps nothing of the earlier one", "^ ID:int Name:string", {"7 y", "7"}, "7: ID=7"},
      {"scalars that do not convert", "^ ID:int N:int R:float B:bool", {"1 abc 1e3 yes"}, "1: ID=1 N=0 R=1000 B=false"},
      {"int out of range clamps, signs are read",
       "^ ID:int N:int M:int",
       {"1 99999999999999999999 -5"},
       "1: ID=1 N=9223372036854775807 M=-5"},
      {"bool spellings",
       "^ K:string A:bool B:bool C:bool D:bool",
       {"k 1 True TRUE t", "j 0 yes TrUe F"},
       "j: K=j A=false B=false C=false D=false | k: K=k A=true B=true C=true D=true"},
      {"runs of spaces and tabs, CR and Unicode spaces at the ends",
       "^ ID:int Name:string",
       {"\xE3\x80\x80 7 \t  abc\r", "  8\tdef  "},
       "7: ID=7 Name=abc | 8: ID=8 Name=def"},
      {"blank lines and a lone # have no key", "^ ID:int", {"", "   ", "#", "3"}, "3: ID=3"},
      {"fields past the definitions are skipped", "^ ID:int", {"4 extra more"}, "4: ID=4"},
      {"a definition that is not name:type is skipped",
       "^ ID:int Level A:b:c Name:string",
       {"5 9 9 n"},
       "5: ID=5 Name=n"},
      {"a record column without a record type is skipped", "^ ID:int L:Level", {"1 5"}, "1: ID=1"},
      {"a later column of the same name overwrites", "^ A:int A:int", {"1 2"}, "1: A=2"},
      {".key picks and joins fields", "^ A:int B:int C:int .key:0,2", {"1 2 3"}, "1,3: A=1 B=2 C=3"},
      {".key applies only to lines that end just before it",
       "^ A:int B:int .key:1,0",
       {"1 2", "3 4 5"},
       "2,1: A=1 B=2 | 3: A=3 B=4"},
      {"record table: ordinary names become empty",
       "^MsgHeroLevelCfg T:Type L:Level N:NeedExp R:Rate",
       {"3 9 100 0.25"},
       "3: ={Type: 3 Level: 9 NeedExp: 100 Rate: 0.25}"},
      {"the head may omit ^", "MsgHeroLevelCfg T:Type L:Level", {"3 9"}, "3: ={Type: 3 Level: 9}"},
      {"record table: a definition without : is skipped",
       "^MsgHeroLevelCfg T:Type Level N:NeedExp",
       {"3 9 100"},
       "3: ={Type: 3 NeedExp: 100}"},
      {"record table: names with a dot stay",
       "^MsgHeroLevelCfg T:Type .note:string",
       {"3 hi"},
       "3: ={Type: 3} .note=hi"},
      {"uint32: -1 and 2^32 do not convert",
       "^MsgHeroLevelCfg T:Type L:Level L:Level",
       {"5 7 -1", "6 7 4294967296"},
       "5: ={Type: 5 Level: 7} | 6: ={Type: 6 Level: 7}"},
      {"uint32: the largest value and a + sign",
       "^MsgHeroLevelCfg T:Type L:Level",
       {"4294967295 +3"},
       "4294967295: ={Type: 4294967295}"},
      {"int32: 2^32+1 keeps its low 32 bits", "^MsgTripAward Id:Id", {"4294967297"}, "4294967297: ={Id: 1}"},
      {"int32: a number past 64 bits does not convert",
       "^MsgTripAward Id:Id Id:Id",
       {"5 99999999999999999999"},
       "5: ={Id: 5}"},
      {"float fields: number or unchanged",
       "^MsgHeroCfg ID:ID A:Atk D:Def",
       {"1 1.5 abc", "2 -2e2 1e3"},
       "1: ={ID: 1 Atk: 1.5} | 2: ={ID: 2 Atk: -200 Def: 1000}"},
      {"bool fields take both spellings, others do not convert",
       "^MsgAwardCell L:Lv S:Sp",
       {"1 yes", "2 True", "3 0"},
       "1: ={Lv: 1} | 2: ={Lv: 2 Sp: true} | 3: ={Lv: 3}"},
      {"enum fields take numbers, not names",
       "^MsgRegionList I:ID T:Type T:Type",
       {"1 7 FBTNormal"},
       "1: ={ID: 1 Type: 7}"},
      {"string fields",
       "^MsgItemCfg I:ID N:Name P:Param2",
       {"4 金币 a,b"},
       "4: ={ID: 4 Name: \"金币\" Param2: \"a,b\"}"},
      {"a repeated scalar gets one element per column",
       "^MsgHeroCfg I:ID S:Skill S:Skill S:Skill",
       {"101 7 x 9"},
       "101: ={ID: 101 Skill: 7 Skill: 9}"},
      {"a numeric part grows the list",
       "^MsgTripAward Id:Id L:Awards.1.Lv",
       {"5 3"},
       "5: ={Id: 5 Awards { } Awards { Lv: 3 }}"},
      {"a name after an empty list makes its first element",
       "^MsgTripAward Id:Id L:Awards.Lv A:Awards.Award",
       {"5 3 x"},
       "5: ={Id: 5 Awards { Lv: 3 Award: \"x\" }}"},
      {"lower-case schema names are written upper camel case",
       "^MsgCfgGiftData C:Channel A:Awards.0.Count "
       "M:Awards.0.Mtype X:Awards.0.count",
       {"1 10 3 11"},
       "1: ={Channel: 1 Awards { mtype: Good count: 10 }}"},
      {"absent sub-messages are made on the way",
       "^MsgHeroProto O:Op H:Hero.CfgId C:StarReq.SpeceilCost.Cnt "
       "L:UpReq.Cost.Cnt",
       {"3 101 2 5"},
       "3: ={Op: StarUp UpReq { Cost { Cnt: 5 } } StarReq { SpeceilCost { Cnt: 2 } } Hero { CfgId: 101 }}"},
      {"a path the record lacks sets nothing, the record is kept",
       "^MsgHeroLevelCfg T:Type X:Nope L:Level.Deep",
       {"3 4 5"},
       "3: ={Type: 3}"},
      {"a head the schema lacks leaves records out", "^MsgNoSuchThing I:ID S:.name:string", {"1 2"}, "1:"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the loop go on after a mismatch, so one run reports each failing case.
    EXPECT_EQ(parse(c.head, c.lines), c.rows) << c.title;
  }
}

// Map fields take no cells; the rest of the record is set.
TEST(TextTable, MapFieldsTakeNoCells) {
  // The five fields meet five columns: 9 goes to Guid and 2 to FB.Cur, while the three 1s meant
  // for Items, Heros.Guid and FB.Histroy.1 leave no trace and raise no error.
  EXPECT_EQ(parse("^MsgPlayerData G:Guid C:FB.Cur I:Items H:Heros.Guid H:FB.Histroy.1", {"9 2 1 1 1"}),
            "9: ={Guid: 9 FB { Cur: 2 }}");
}

// The .multi example: lines with one key merge into one record, one list element per line.
TEST(TextTable, MultiMergesLinesIntoListElements) {
  // The two lines with key 5 give two Awards elements, where without .multi the second line would
  // replace the first. Inside one line the repeated A column appends to the same element, so x and
  // y both land in the first one. Key 6 starts a record of its own.
  EXPECT_EQ(parse("^MsgTripAward Id:Id L:Awards.Lv A:Awards.Award A:Awards.Award .multi:Awards",
                  {"5 1 x y", "5 2 z w", "6 1 q r"}),
            "5: ={Id: 5 Awards { Lv: 1 Award: \"x\" Award: \"y\" } Awards { Lv: 2 Award: \"z\" Award: \"w\" }} | "
            "6: ={Id: 6 Awards { Lv: 1 Award: \"q\" Award: \"r\" }}");
  // A longer line does not end before .multi, so it replaces the merged row; its last field is an
  // ordinary cell under the name .multi (a record with nothing that field could set).
  EXPECT_EQ(parse("^MsgTripAward Id:Id L:Awards.Lv A:Awards.Award .multi:Awards", {"5 1 x", "5 2 z", "5 3 y w"}),
            "5: ={Id: 5 Awards { Lv: 3 Award: \"y\" }} .multi={}");
}

// The columns fill one message, which the store hands back as its concrete type. Both S columns
// add to the repeated field, so 11 and 12 make a skill_size() of 2.
TEST(TextTable, RecordIsTypedAndSharedByItsColumns) {
  auto store = NewCfgStore();
  // The parser returns an optional error text, so an empty result, which tests as false, means the
  // table was accepted.
  ASSERT_FALSE(
      ParseTable(Table("HeroAttri", "^MsgHeroCfg ID:ID T:Type J:Job S:Skill S:Skill", {"101 1 2 11 12"}), *store));
  const auto* hero = store->GetRecord<pb::MsgHeroCfg>("HeroAttri", 101);
  // ASSERT ends the test here, since the next lines dereference the pointer.
  ASSERT_NE(hero, nullptr);
  EXPECT_EQ(hero->type(), 1u);
  EXPECT_EQ(hero->job(), 2u);
  EXPECT_EQ(hero->skill_size(), 2);
  // Asked as another type, the record is not there.
  EXPECT_EQ(store->GetRecord<pb::MsgItemCfg>("HeroAttri", 101), nullptr);
  // The empty name is the column that holds the record itself. Its cell is a message and not an
  // int64_t, so the integer query gives no value.
  EXPECT_FALSE(store->GetValueInt("HeroAttri", 101, "").has_value());
}

// A bad .key must not end the process: the table is refused with an error naming table and cell.
TEST(TextTable, BadKeyDefinitionIsAnError) {
  struct {
    const char* title;
    const char* head;
    std::vector<std::string> lines;
    // A part of the message that must appear somewhere after the common prefix. Positions count
    // from 0, so a line of 2 fields has positions 0 and 1, and position 2 is already past its end.
    const char* mentions;
  } cases[] = {
      {"not a number", "^ A:int B:int .key:0,a", {"1 2"}, "column \".key:0,a\": element \"a\""},
      {"empty element", "^ A:int B:int .key:0,", {"1 2"}, "element \"\""},
      {"negative", "^ A:int B:int .key:-1", {"1 2"}, "position -1 is negative"},
      {"past the line's fields", "^ A:int B:int .key:0,2", {"1 2"}, "position 2 is past the 2 fields of data line 1"},
  };
  for (const auto& c : cases) {
    std::string got = parse(c.head, c.lines);
    EXPECT_TRUE(got.starts_with("error: Parser Configs Key Error: table T")) << c.title << ": " << got;
    EXPECT_NE(got.find(c.mentions), std::string::npos) << c.title << ": " << got;
  }
  // Never examined (every line is longer), never an error.
  EXPECT_EQ(parse("^ A:int .key:x", {"1 2"}), "1: A=1");
}

// A list index makes every line fill its list up to it: a title asking for far more elements than
// the lines hold values is refused, naming table and column, before any line is parsed.
TEST(TextTable, ListIndexesThatWouldBuildFarMoreElementsThanValuesAreRefused) {
  // 200 lines of two fields each. Reaching index 65535 takes 65536 elements per line, about 13.1
  // million in all, for 200 list values.
  std::vector<std::string> lines;
  for (int i = 1; i <= 200; ++i) lines.push_back(std::to_string(i) + " 3");
  const std::string huge = parse("^MsgTripAward Id:Id L:Awards.65535.Lv", lines);
  EXPECT_TRUE(huge.starts_with("error: table T column L:Awards.65535.Lv: list index 65535")) << huge;
  // A table that means its indexes still parses.
  const std::string fine = parse("^MsgTripAward Id:Id A:Awards.0.Lv B:Awards.3.Lv", {"1 5 6"});
  // Index 3 makes the single line build four elements for two values, which is accepted.
  EXPECT_FALSE(fine.starts_with("error")) << fine;
  // A modest index is refused only when many lines would each build that many: the slack for small
  // tables is the table's, not each line's (3000 short lines would otherwise build 3.3 million).
  const std::string one = parse("^MsgTripAward Id:Id L:Awards.1100.Lv", {"1 3"});
  // The row holds 1101 Awards elements, so just its beginning is compared and a failure prints no
  // more than 80 characters of it.
  EXPECT_TRUE(one.starts_with("1: ={Id: 1 Awards {")) << one.substr(0, 80);
  std::vector<std::string> many;
  for (int i = 1; i <= 3000; ++i) many.push_back(std::to_string(i) + " 3");
  // Index 1100 means 1101 elements for each line, and 3000 times 1101 is the 3303000 named in the
  // message. The same title passed above with one line, so the number of lines decides.
  const std::string refused = parse("^MsgTripAward Id:Id L:Awards.1100.Lv", many);
  EXPECT_TRUE(
      refused.starts_with("error: table T column L:Awards.1100.Lv: list index 1100 would build 3303000 list "
                          "elements in 3000 lines"))
      << refused;
  // Keeps the lines with keys 1 to 40 and lengthens each to four fields, for example "1 3 4 5".
  // Index 20 then asks for 21 elements per line, 840 in all, with three values on each line to set
  // in them.
  many.resize(40);
  for (auto& l : many) l += " 4 5";
  EXPECT_FALSE(parse("^MsgTripAward Id:Id A:Awards.20.Lv B:Awards.20.Sp C:Awards.Award", many).starts_with("error"));
}

// A later table replaces an earlier one of the same name as a whole. Were they merged, A would
// also show row 1.
TEST(TextTable, ParseTablesKeepsTheLastTableOfAName) {
  pb::MsgOriginalCfgs cfgs;
  *cfgs.add_tablecfgs() = Table("A", "^ ID:int", {"1"});
  *cfgs.add_tablecfgs() = Table("B", "^ ID:int", {"2"});
  *cfgs.add_tablecfgs() = Table("A", "^ ID:int", {"3"});
  auto store = NewCfgStore();
  ASSERT_FALSE(com::cfgs::ParseTables(cfgs, *store));
  EXPECT_EQ(Render(store->conf_tables.at("A")), "3: ID=3");
  EXPECT_EQ(Render(store->conf_tables.at("B")), "2: ID=2");
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own store
// and a change made by one cannot reach the next.
class Queries : public ::testing::Test {
 protected:
  void SetUp() override {
    // S has a whole and a fractional key and one column of each scalar type. The keys of N are out
    // of order, and their text order differs from their number order. X has one key that is no
    // number. The second row of F ends before the column Opt.
    pb::MsgOriginalCfgs cfgs;
    *cfgs.add_tablecfgs() = Table("S", "^ ID:int Name:string Rate:float On:bool", {"5 five 0.5 1", "0.5 half 2 0"});
    *cfgs.add_tablecfgs() = Table("N", "^ ID:int", {"2", "10", "1"});
    *cfgs.add_tablecfgs() = Table("X", "^ ID:string", {"2", "10", "x"});
    *cfgs.add_tablecfgs() = Table("F", "^ ID:int Opt:int", {"1 1", "2"});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no query runs on a
    // half-filled store.
    ASSERT_FALSE(com::cfgs::ParseTables(cfgs, *store));
  }
  std::shared_ptr<ConfigStore> store = NewCfgStore();
};

// Row keys are kept as text, and a lookup turns its argument into text first. All the forms of 5
// below must therefore reach the very same row, which the pointer comparisons check.
TEST_F(Queries, KeysAreTheTextOfAnyScalar) {
  const auto* byInt = store->Find("S", 5);
  ASSERT_NE(byInt, nullptr);
  EXPECT_EQ(store->Find("S", 5u), byInt);
  // uint8_t is a character type in C++, so this makes sure that it is written as the number 5 and
  // not as the character with code 5.
  EXPECT_EQ(store->Find("S", uint8_t{5}), byInt);
  EXPECT_EQ(store->Find("S", "5"), byInt);
  EXPECT_EQ(store->Find("S", std::string("5")), byInt);
  EXPECT_EQ(store->GetValueString("S", 0.5, "Name"), "half");
  // 0.5 is exact in both float and double, so both give the text 0.5.
  EXPECT_EQ(store->GetValueString("S", 0.5f, "Name"), "half");
  EXPECT_EQ(store->Find("S", 6), nullptr);
  EXPECT_EQ(store->Find("nope", 5), nullptr);
  // Mixed arguments are joined with commas, the same form that a .key definition gives a row, as
  // in "1,3".
  EXPECT_EQ(com::cfgs::JoinKey(3, 12u, "x"), "3,12,x");
}

// Each query asks for the type its column was declared with, and the value comes back as an
// optional that is empty when nothing matches.
TEST_F(Queries, TypedValues) {
  EXPECT_EQ(store->GetValueInt("S", 5, "ID"), 5);
  EXPECT_EQ(store->GetValueFloat("S", 5, "Rate"), 0.5f);
  EXPECT_EQ(store->GetValueBool("S", 5, "On"), true);
  EXPECT_EQ(store->GetValueString("S", 5, "Name"), "five");
  // Absent column, absent row, or another type: nothing.
  EXPECT_FALSE(store->GetValueInt("S", 5, "Missing"));
  EXPECT_FALSE(store->GetValueInt("S", 9, "ID"));
  // Stored values are not converted on reading: a string column gives no int, and the next check
  // shows that an int column gives no string.
  EXPECT_FALSE(store->GetValueInt("S", 5, "Name"));
  EXPECT_FALSE(store->GetValueString("S", 5, "ID"));
  EXPECT_EQ(store->GetLength("N"), 3u);
  EXPECT_FALSE(store->GetLength("nope"));
}

TEST_F(Queries, KeyListsSortAndConvert) {
  // Text order puts 10 before 2, while the numeric lists below put it last.
  EXPECT_EQ(store->Keys("N"), (std::vector<std::string>{"1", "10", "2"}));
  EXPECT_EQ(store->KeysInt("N"), (std::vector<int64_t>{1, 2, 10}));
  EXPECT_EQ(store->KeysFloat64("N"), (std::vector<double>{1, 2, 10}));
  // The single key x empties the whole list; 2 and 10 are not returned without it.
  EXPECT_TRUE(store->KeysInt("X").empty());
  EXPECT_TRUE(store->KeysFloat64("X").empty());
  EXPECT_EQ(store->KeysFloat64("S"), (std::vector<double>{0.5, 5}));
  LogCapture log;
  EXPECT_TRUE(store->Keys("nope").empty());
  EXPECT_TRUE(log.Has("table nope not found"));
}

TEST_F(Queries, MapTableStopsAtTheFirstFailure) {
  int64_t sum = 0;
  // The callback receives the cell as a variant, and std::get throws if it holds another type. The
  // rows 2, 10 and 1 add up to 13, whatever order they are visited in.
  EXPECT_TRUE(store->MapTable("N", "ID", [&](const com::cfgs::Value& v) {
    sum += std::get<int64_t>(v);
    return true;
  }));
  EXPECT_EQ(sum, 13);

  LogCapture log;
  // The callback accepts everything, so the false result comes from row 2, which has no cell for
  // Opt.
  EXPECT_FALSE(store->MapTable("F", "Opt", [](const com::cfgs::Value&) { return true; }));
  EXPECT_TRUE(log.Has("table F field Opt not found"));
  // Here the cells exist and the callback itself refuses, which is logged with a different message
  // than a missing field.
  EXPECT_FALSE(store->MapTable("N", "ID", [](const com::cfgs::Value&) { return false; }));
  EXPECT_TRUE(log.Has("table N field ID handle error"));
  EXPECT_FALSE(store->MapTable("nope", "ID", [](const com::cfgs::Value&) { return true; }));
  EXPECT_TRUE(log.Has("table nope not found"));
}

// The text format separates fields by a tab or a space, nothing else.

TEST(IsFieldSeparator, OnlyTabAndSpace) {
  struct Case {
    char32_t c;
    bool want;
  };
  // CR and U+3000 are trimmed at the ends of a line in a case further up, yet they do not separate
  // fields.
  const Case cases[] = {{U'\t', true}, {U' ', true},   {U'\n', false}, {U'\r', false},
                        {U'a', false}, {U'\0', false}, {U'\v', false}, {U'\u3000', false}};
  // The cast makes a failure print the code point as a number.
  for (const auto& c : cases) EXPECT_EQ(com::cfgs::IsFieldSeparator(c.c), c.want) << uint32_t(c.c);
}

}  // namespace
