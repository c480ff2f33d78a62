/*
 * Exercises the registries for file handlers, record creators and after-load callbacks through the
 * loading functions that consult them. Each test registers lambdas, loads small hand-built
 * configurations into a fresh store or queries the lookup directly, then checks what was found,
 * stored or called. Registration takes no store, so it outlives the store a test builds, and the
 * fixture clears it between tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/cfgs/registry.h"
#include "com/cfgs/store.h"
#include "com/cfgs/testing.h"
#include "pb/msg_config.pb.h"

namespace {

using com::cfgs::ConfigStore;
using com::cfgs::NewCfgStore;
using com::cfgs::test::Render;
using com::cfgs::test::Table;

class Registries : public ::testing::Test {
 protected:
  // Several tests register lambdas that capture their locals by reference; left registered, these
  // would dangle once the test body returns and run in the next load.
  void TearDown() override { com::cfgs::testing::ResetRegistries(); }
};

// Adds one other-file entry per pair, in the order given. The body depends on the name alone, so
// "Shop.txt" and an extensionless "Shop" carry the same text.
pb::MsgOriginalCfgs withFiles(std::vector<std::pair<std::string, std::string>> nameExt) {
  pb::MsgOriginalCfgs cfgs;
  for (const auto& [name, ext] : nameExt) {
    auto* f = cfgs.add_othercfgs();
    f->set_filename(name);
    f->set_fileext(ext);
    f->set_filebody("body of " + name);
  }
  return cfgs;
}

TEST_F(Registries, OtherFilesWithoutHandlersAreIgnored) {
  auto store = NewCfgStore();
  // Reload returns nullopt on success, so the false value asserted here means that a file nobody
  // takes is not an error.
  ASSERT_FALSE(com::cfgs::Reload(withFiles({{"Shop", "txt"}}), *store));
  EXPECT_TRUE(store->OtherFiles.empty());
}

TEST_F(Registries, OtherFilesGoToTheFirstHandlerThatTakesThem) {
  std::vector<std::string> seen;
  // The tag is copied into the returned lambda because that lambda outlives this call; seen is
  // shared by reference so all handlers log into one list.
  auto handler = [&](std::string tag) {
    return [&seen, tag](const pb::MsgBytesCfg& f, ConfigStore& out) {
      seen.push_back(tag + ":" + f.filename() + "." + f.fileext());
      out.OtherFiles[f.filename()] = f.filebody();
    };
  };
  com::cfgs::RegisterFileHandler("[txt]", handler("txt"));
  com::cfgs::RegisterFileHandler("Shop", handler("shop"));
  auto store = NewCfgStore();
  // Shop.txt fits both registrations, and "[txt]" wins by coming first. The extensionless Shop and
  // ShopB.xml match by name prefix, while Map.xml fits neither and leaves no entry in seen.
  com::cfgs::ParseOtherFiles(withFiles({{"Shop", "txt"}, {"Shop", ""}, {"Map", "xml"}, {"ShopB", "xml"}}), *store);
  EXPECT_EQ(seen, (std::vector<std::string>{"txt:Shop.txt", "shop:Shop.", "shop:ShopB.xml"}));
  EXPECT_EQ(std::any_cast<std::string>(store->OtherFiles.at("Shop")), "body of Shop");

  // An empty prefix takes everything the earlier handlers leave.
  com::cfgs::RegisterFileHandler("", handler("any"));
  seen.clear();
  com::cfgs::ParseOtherFiles(withFiles({{"Map", "xml"}}), *store);
  EXPECT_EQ(seen, (std::vector<std::string>{"any:Map.xml"}));
}

TEST_F(Registries, CreatorLookup) {
  EXPECT_EQ(com::cfgs::getRecordCreator("T", "R"), nullptr);
  auto make = [] { return std::make_unique<pb::MsgAwardCell>(); };
  com::cfgs::RegisterRecordCreator("", "Bare", make);
  com::cfgs::RegisterRecordCreator("Trip", "R", make);
  EXPECT_NE(com::cfgs::getRecordCreator("", "Bare"), nullptr);        // empty space: the bare name
  EXPECT_NE(com::cfgs::getRecordCreator("Trip", "R"), nullptr);       // exact "[Trip]R"
  EXPECT_NE(com::cfgs::getRecordCreator("Tr", "R"), nullptr);         // a Path that begins with the space
  EXPECT_EQ(com::cfgs::getRecordCreator("TripAward", "R"), nullptr);  // Path does not begin with it
  EXPECT_NE(com::cfgs::getRecordCreator("", "R"), nullptr);           // any Path for an empty space
  // A matching space is not enough; the record name must match as well.
  EXPECT_EQ(com::cfgs::getRecordCreator("Trip", "Other"), nullptr);
}

// A creator gives the record of a column in a table without a record type; the columns that share
// its name fill one record.
TEST_F(Registries, CreatorsMakeRecordsOfUntypedTables) {
  com::cfgs::RegisterRecordCreator("T", "R", [] { return std::make_unique<pb::MsgAwardCell>(); });
  auto store = NewCfgStore();
  // Both R columns fill one record, giving Lv 3 and Award "x". O has no creator, so its 9 appears
  // nowhere in the rendered row.
  ASSERT_FALSE(com::cfgs::ParseTable(Table("T", "^ ID:int R:Lv R:Award O:Lv", {"1 3 x 9"}), *store));
  EXPECT_EQ(Render(store->conf_tables.at("T")), "1: ID=1 R={Lv: 3 Award: \"x\"}");
  const auto* cell = store->GetRecord<pb::MsgAwardCell>("T", 1, "R");
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->lv(), 3);
}

TEST_F(Registries, AfterLoadSeesTheWholeStoreInOrder) {
  std::vector<std::string> order;
  com::cfgs::RegisterAfterLoad([&](ConfigStore& s) {
    order.push_back("first");
    // Tables, INI values and dirty words are all loaded by now.
    EXPECT_EQ(s.GetValueInt("T", 1, "ID"), 1);
    EXPECT_EQ(s.IniString("k"), "v");
    EXPECT_EQ(s.Filter("w", "xbad"), "x");
    // Written after ParseIni has run; the second callback reads it back, which shows that
    // callbacks share one mutable store.
    s.ini_map["added"] = "yes";
  });
  com::cfgs::RegisterAfterLoad([&](ConfigStore& s) {
    order.push_back("second");
    EXPECT_EQ(s.IniString("added"), "yes");
  });
  pb::MsgOriginalCfgs cfgs;
  *cfgs.add_tablecfgs() = Table("T", "^ ID:int", {"1"});
  auto* kv = cfgs.add_inicfg();
  kv->set_key("k");
  kv->set_value("v");
  auto* dw = cfgs.add_dirtywords();
  dw->set_key("w");
  dw->add_value("bad");
  auto store = NewCfgStore();
  ASSERT_FALSE(com::cfgs::Reload(cfgs, *store));
  // Also proves that both callbacks ran, without which their inner expectations would pass
  // unnoticed.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

// The .key definition names z, which is not a column of the table, so ParseTables fails and Reload
// returns before it reaches the callbacks.
TEST_F(Registries, ReloadStopsAtABadKeyBeforeTheCallbacks) {
  bool called = false;
  com::cfgs::RegisterAfterLoad([&](ConfigStore&) { called = true; });
  pb::MsgOriginalCfgs cfgs;
  *cfgs.add_tablecfgs() = Table("T", "^ A:int .key:z", {"1"});
  auto store = NewCfgStore();
  auto err = com::cfgs::Reload(cfgs, *store);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("table T"), std::string::npos);
  EXPECT_FALSE(called);
}

}  // namespace
