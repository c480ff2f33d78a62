// The hero component: a role's heroes and what the player asks of them — level-up by feeding
// items, star-up by sacrificing other heroes and gold, rank-up (PinJie) with an item and gold —
// plus adding heroes for grants and removing them. Every answer is a MsgHeroProto under
// S2CHeroAck; items and gold change through the item component.
//
// Heroes are the role's MsgPlayerData.Heros (guid -> MsgHero). All quantities are unsigned 32-bit:
// sums and products wrap, comparisons are unsigned. Every lookup reads the configuration store
// that is current at that moment.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <memory>

#include "game/online/role.h"
#include "pb/msg.pb.h"
#include "pb/msg_cfg_auto.pb.h"

namespace game::logic::components::hero {

// The hero component, under ComponentKind::Hero.
class Component : public online::IComp {
 public:
  uint32_t LastHeroGuid = 0;  // the largest hero guid given out for this role so far
};

// Configuration lookups: nullptr before the first configuration, or, when the store has no such
// record, nullptr with a warning naming the table and the key numbers
// ("not find cfg:<index> from HeroAttri.txt", "not find cfg:<t>,<level> from HeroLevel.txt", ...).
// Any task; never waits.
std::shared_ptr<const pb::MsgHeroCfg> CfgHero(uint32_t index);
std::shared_ptr<const pb::MsgHeroLevelCfg> CfgHeroLevel(uint32_t t, uint32_t level);
std::shared_ptr<const pb::MsgHeroStarCfg> CfgHeroStar(uint32_t t, uint32_t star);
std::shared_ptr<const pb::MsgHeroPinJieCfg> CfgHeroRank(uint32_t t, uint32_t rank, uint32_t job);

// Component creation: makes the role's data when absent and returns a component whose LastHeroGuid is
// the largest key of Heros (0 without heroes). Role manager's task, before the role reaches a
// session.
std::shared_ptr<Component> NewComponent(online::Role& r);

// The role's hero component, or nullptr. Session's loop.
Component* ComponentOf(const online::Role& r);

// Adds a new hero of configuration `cfgID` (Star, PinJie and Level 1, Exp 0) under the next guid
// and answers Add with it. Nothing happens for a configuration missing from "HeroAttri" (logged
// "can not find hero cfg :<cfgID>"), a role without the component, or a role whose LastHeroGuid is the
// largest guid (stored data holding a hero under 4294967295; logged at error level): the guid would
// wrap and replace heroes the role holds. Returns the new hero, valid until the role's heroes
// change again, or nullptr. Session's loop.
const pb::MsgHero* Add(uint32_t cfgID, online::Role& r);

// Removes the hero `guid` (nothing if absent) and answers Del with the guid, in every case.
// Session's loop.
void Del(uint32_t guid, online::Role& r);

// Answers `op` with the hero as it is now. A role without a session sends nothing. Session's loop.
void SendHeroInfo(pb::MsgHeroProto::Operator op, const pb::MsgHero& hero, const online::Role& r);

// A player's request (C2SHero): LevelUp, StarUp or PinJieUp on the hero named by the request's
// Guid, answered with that operation and the hero whether or not the rule changed it. A request for
// a hero the role does not have is logged ("can not find hero :<guid>") and gets no answer; a
// missing sub-request is logged; other operations, a null message and a message that is not a
// MsgHeroProto are ignored. Session's loop.
void OnProto(const google::protobuf::Message* msgBase, online::Role& r);

}  // namespace game::logic::components::hero
