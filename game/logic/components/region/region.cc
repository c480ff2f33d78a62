/*
 * Gives a role its region data when the component is created and looks up region records, with no
 * state shared between the two.
 */
#include "game/logic/components/region/region.h"

#include "com/log/log.h"
#include "game/configs/configs.h"

namespace game::logic::components::region {

std::shared_ptr<Component> NewComponent(online::Role& r) {
  if (!r.Data) r.Data = std::make_shared<pb::MsgPlayerData>();
  // Calling mutable_fb is enough to mark the field present, even with nothing set in it.
  if (!r.Data->has_fb()) r.Data->mutable_fb();
  return std::make_shared<Component>();
}

std::shared_ptr<const pb::MsgRegionList> CfgRegion(uint32_t index) {
  return configs::CfgRecord<pb::MsgRegionList>("RegionList", index,
                                               [&] { com::log::Warnf("not find cfg:{} from RegionList.txt", index); });
}

}  // namespace game::logic::components::region
