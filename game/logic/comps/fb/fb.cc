/*
 * Makes sure a role's player data has its fb part before handing out an empty Data, and looks up
 * region records by index.
 */
#include "game/logic/comps/fb/fb.h"

#include "com/log/log.h"
#include "game/configs/configs.h"

namespace game::logic::comps::fb {

std::shared_ptr<Data> NewData(online::Role& r) {
  if (!r.Data) r.Data = std::make_shared<pb::MsgPlayerData>();
  // mutable_fb creates the submessage, so has_fb holds from here on.
  if (!r.Data->has_fb()) r.Data->mutable_fb();
  return std::make_shared<Data>();
}

std::shared_ptr<const pb::MsgRegionList> CfgRegion(uint32_t index) {
  return configs::CfgRecord<pb::MsgRegionList>("RegionList", index,
                                               [&] { com::log::Warnf("not find cfg:{} from RegionList.txt", index); });
}

}  // namespace game::logic::comps::fb
