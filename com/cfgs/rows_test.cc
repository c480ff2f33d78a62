// Row storage and line splitting under the text tables: many keys, long lines, and lines that
// mix the columns the record's wire format takes with the ones that go through reflection.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "com/cfgs/store.h"
#include "com/cfgs/testing.h"
#include "pb/msg_cfg_auto.pb.h"
#include "pb/msg_config.pb.h"
#include "pb/msg_public.pb.h"

namespace {

using com::cfgs::NewCfgStore;
using com::cfgs::ParseTable;
using com::cfgs::Row;
using com::cfgs::RowMap;
using com::cfgs::test::Table;

const auto parse = com::cfgs::test::ParseToText;

TEST(RowMap, KeysFindTheirOwnRowsThroughGrowth) {
  std::pmr::monotonic_buffer_resource pool;
  RowMap rows(&pool);  // no reserve: the index grows many times
  const int n = 5000;
  for (int i = 0; i < n; ++i) {
    auto [row, made] = rows.try_emplace(std::to_string(i * 7));
    ASSERT_TRUE(made);
    row->Put("v") = int64_t{i};
  }
  ASSERT_EQ(rows.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto it = rows.find(std::to_string(i * 7));
    ASSERT_NE(it, rows.end()) << i;
    EXPECT_EQ(std::string_view(it->first), std::to_string(i * 7));
    EXPECT_EQ(std::get<int64_t>(*it->second.Get("v")), i);
  }
  EXPECT_EQ(rows.find("1"), rows.end());
  EXPECT_EQ(rows.find(""), rows.end());
  // A key given again reaches the row it has, which keeps its cells.
  auto [again, made] = rows.try_emplace("14");
  EXPECT_FALSE(made);
  EXPECT_EQ(std::get<int64_t>(*again->Get("v")), 2);
  EXPECT_EQ(rows.size(), static_cast<size_t>(n));
  size_t seen = 0;
  for (const auto& [key, row] : rows) seen += row.size();
  EXPECT_EQ(seen, static_cast<size_t>(n));
}

TEST(RowMap, EmptyMapFindsNothing) {
  std::pmr::monotonic_buffer_resource pool;
  RowMap rows(&pool);
  EXPECT_EQ(rows.find("x"), rows.end());
  EXPECT_TRUE(rows.empty());
}

// Lines split at runs of spaces and tabs wherever they fall: short lines, lines of 16 and 64
// bytes and longer, fields across the 16- and 64-byte steps the splitter reads in.
TEST(TextTable, LinesSplitLikeTheirFields) {
  std::mt19937 rng(5);
  const int columns = 40;
  std::string head = "^ K:int";
  for (int c = 1; c < columns; ++c) head += " C" + std::to_string(c) + ":string";
  std::vector<std::string> lines;
  std::vector<std::vector<std::string>> want;
  for (int i = 0; i < 400; ++i) {
    std::vector<std::string> fields{std::to_string(i)};
    const int count = 1 + static_cast<int>(rng() % columns);
    for (int c = 1; c < count; ++c) {
      std::string f;
      const int len = 1 + static_cast<int>(rng() % (i % 3 == 0 ? 3 : 20));
      for (int k = 0; k < len; ++k) f.push_back(static_cast<char>('a' + rng() % 26));
      fields.push_back(f);
    }
    std::string line = std::string(rng() % 3, ' ');
    for (size_t c = 0; c < fields.size(); ++c) {
      if (c > 0) {
        const int gap = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < gap; ++k) line.push_back(rng() % 2 ? ' ' : '\t');
      }
      line += fields[c];
    }
    line += std::string(rng() % 3, '\t');
    lines.push_back(line);
    want.push_back(fields);
  }
  pb::MsgTableCfg t;
  t.set_filename("T");
  t.set_title(head);
  for (const auto& l : lines) t.add_lines(l);
  auto store = NewCfgStore();
  ASSERT_FALSE(ParseTable(t, *store));
  for (size_t i = 0; i < want.size(); ++i) {
    const Row* row = store->FindKey("T", want[i][0]);
    ASSERT_NE(row, nullptr) << lines[i];
    ASSERT_EQ(row->size(), want[i].size()) << lines[i];
    for (size_t c = 1; c < want[i].size(); ++c) {
      EXPECT_EQ(store->GetValueString("T", want[i][0], "C" + std::to_string(c)), want[i][c]) << lines[i];
    }
  }
}

TEST(TextTable, RecordFieldsOfEveryKind) {
  const struct {
    const char* title;
    const char* head;
    std::vector<std::string> lines;
    const char* rows;
  } cases[] = {
      {"sint32 and sint64 take negative numbers",
       "^MsgKeyExchange E:Encode D:Decode",
       {"-5 -9223372036854775808", "7 9223372036854775807"},
       "-5: ={Encode: -5 Decode: -9223372036854775808} | 7: ={Encode: 7 Decode: 9223372036854775807}"},
      {"sint32 keeps the low 32 bits", "^MsgInt V:Value", {"4294967295"}, "4294967295: ={Value: -1}"},
      {"repeated sint32 appends in column order",
       "^MsgIntArrary V:Value V:Value V:Value",
       {"-1 x 3"},
       "-1: ={Value: -1 Value: 3}"},
      {"bool field", "^MsgBool K:Value V:Value", {"k t", "j false", "i yes"}, "i: ={} | j: ={} | k: ={Value: true}"},
      {"float fields read at double precision",
       "^MsgFloat V:Value",
       {"0.1", "16777217", "-2.5e1"},
       "-2.5e1: ={Value: -25} | 0.1: ={Value: 0.1} | 16777217: ={Value: 16777216}"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.head, c.lines), c.rows) << c.title;
}

// A typed table whose line also sets a scalar under the record's (empty) name: the scalar replaces
// the record, and a later record column starts a new record in its place.
TEST(TextTable, ScalarUnderTheRecordsNameStartsANewRecord) {
  EXPECT_EQ(parse("^MsgHeroLevelCfg T:Type X:int L:Level", {"3 5 9"}), "3: ={Level: 9}");
  EXPECT_EQ(parse("^MsgHeroLevelCfg T:Type L:Level X:int", {"3 9 5"}), "3: =5");
  // Lines that take the wire format only and lines that do not, in one table.
  EXPECT_EQ(parse("^MsgItemCfg I:ID N:Name", {"1", "2 two", "3", "1 one"}),
            "1: ={ID: 1 Name: \"one\"} | 2: ={ID: 2 Name: \"two\"} | 3: ={ID: 3}");
}

}  // namespace
