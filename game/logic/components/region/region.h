// The region component: every role's region data (MsgPlayerData.FB) and the lookup of a region's
// configuration, which battle creation uses.
#pragma once

#include <cstdint>
#include <memory>

#include "game/online/role.h"
#include "pb/msg_cfg_auto.pb.h"

namespace game::logic::components::region {

// Marks the region component in the role's components (under ComponentKind::Region); all state is in FB.
class Component : public online::IComp {};

// Component creation: gives the role an empty FB (no current region, empty history) when it has
// none, keeps the stored one otherwise, and returns a new component. Role manager's task, before
// the role reaches a session.
std::shared_ptr<Component> NewComponent(online::Role& r);

// The "RegionList" record of region `index`; nullptr before the first configuration, or (logging
// "not find cfg:<index> from RegionList.txt") when the store has none or the row holds another
// record type. Any task; never waits.
std::shared_ptr<const pb::MsgRegionList> CfgRegion(uint32_t index);

}  // namespace game::logic::components::region
