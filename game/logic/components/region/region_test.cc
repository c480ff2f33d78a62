/*
 * Checks that creating the component preserves stored region data or supplies an empty one, and
 * that the lookup returns a matching record or logs which id failed.
 */
#include "game/logic/components/region/region.h"

#include <gtest/gtest.h>

#include "game/logic/components/testing.h"
#include "testsupport/log_capture.h"

namespace game::logic::components::region {
namespace {

using testing::LoadTables;
using testing::Table;
using testsupport::LogCapture;

TEST(Region, NewComponentKeepsStoredRegionDataAndGivesOthersAnEmptyOne) {
  online::Role stored;
  stored.Data = std::make_shared<pb::MsgPlayerData>();
  stored.Data->mutable_fb()->set_cur(3);
  (*stored.Data->mutable_fb()->mutable_histroy())[3].set_star(2);
  // Comparing serialized bytes covers the whole message, and with a single history entry map
  // ordering cannot alter them.
  const std::string before = stored.Data->fb().SerializeAsString();
  EXPECT_NE(NewComponent(stored), nullptr);
  EXPECT_EQ(stored.Data->fb().SerializeAsString(), before);

  online::Role fresh;
  fresh.Data = std::make_shared<pb::MsgPlayerData>();
  EXPECT_NE(NewComponent(fresh), nullptr);
  // Presence needs its own check, because reading an unset fb yields a default message that would
  // pass the two checks below.
  EXPECT_TRUE(fresh.Data->has_fb());
  EXPECT_EQ(fresh.Data->fb().cur(), 0u);
  EXPECT_TRUE(fresh.Data->fb().histroy().empty());
}

TEST(Region, CfgRegionFindsTheRowOrSaysWhichIsMissing) {
  configs::testing::Reset();
  {
    LogCapture log;
    EXPECT_EQ(CfgRegion(1), nullptr);  // before the first configuration: silent
    EXPECT_FALSE(log.Has("RegionList")) << log.Text();
  }
  // Row values follow the title's order, so "1 0 5 2" gives level 5 and check type 2. Id 2 exists
  // only in the other table, so finding it would mean the table name was ignored.
  LoadTables({Table("RegionList", "^MsgRegionList ID:ID Type:Type Level:Level CheckType:CheckType", {"1 0 5 2"}),
              Table("Other", "^MsgItemCfg ID:ID", {"2"})});
  auto r = CfgRegion(1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->level(), 5u);
  EXPECT_EQ(r->checktype(), 2u);

  LogCapture log;
  EXPECT_EQ(CfgRegion(2), nullptr);
  EXPECT_TRUE(log.Has("not find cfg:2 from RegionList.txt")) << log.Text();

  // A record of another type under the region's key counts as missing.
  LoadTables({Table("RegionList", "^MsgItemCfg ID:ID", {"1"})});
  EXPECT_EQ(CfgRegion(1), nullptr);
  EXPECT_TRUE(log.Has("not find cfg:1 from RegionList.txt")) << log.Text();
  configs::testing::Reset();
}

}  // namespace
}  // namespace game::logic::components::region
