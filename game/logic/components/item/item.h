// The item component: a role's item counts and gold, the item configuration lookups and the grant
// of a price item. It is the only way the server changes a count, and every change is told to the
// player with S2CItem.
//
// Counts live in the role's MsgPlayerData.Items (item id -> count, unsigned 32-bit); an entry stays
// when its count falls to 0. Gold is an ordinary item whose id the "SpecialItem" table names.
// Every lookup reads the configuration store that is current at that moment.
#pragma once

#include <cstdint>
#include <memory>

#include "game/online/role.h"
#include "pb/msg.pb.h"
#include "pb/msg_cfg_auto.pb.h"
#include "pb/msg_server.pb.h"

namespace game::logic::components::item {

// Marks the item component in the role's components (under ComponentKind::Item); all state is in Items.
class Component : public online::IComp {};

// The "GoodsList" record of item `index`; nullptr before the first configuration, or (logging
// "can not find item cfg:<index>") when the store has none. Any task; never waits.
std::shared_ptr<const pb::MsgItemCfg> Cfg(uint32_t index);

// The item id of a special item: the ID of its "SpecialItem" record, keyed by the enum value's
// name ("JinBi"). 0 before the first configuration, or (logging "can not find Special item
// cfg:<number>") when the store has none. Any task; never waits.
uint32_t SpecialItemId(pb::ESpecialItem index);

// Adds `cnt` of item ID and sends the new count. An item missing from "GoodsList" is not added
// ("item <ID> not in cfg"); a count that would pass 4294967295 stops there, logged at error level
// as "<guid> item <ID> > maxuint32". `opType` is accepted and not used. Session's loop.
void Add(uint32_t ID, uint32_t cnt, pb::ESource opType, online::Role& r);

// Removes `cnt` of item ID and sends the new count, when the role holds enough (Enough); false,
// with nothing changed or sent, otherwise. Session's loop.
bool Del(uint32_t ID, uint32_t cnt, pb::ESource opType, online::Role& r);

// True when the role has an entry for the item and its count is at least `cnt` (so cnt 0 needs an
// entry). Session's loop.
bool Enough(uint32_t ID, uint32_t cnt, const online::Role& r);

// The item's count, 0 without an entry. Session's loop.
uint32_t Get(uint32_t ID, const online::Role& r);

// Add, Del (its result dropped) and Get on the gold item, looked up afresh on every call.
// Session's loop.
void AddGold(uint32_t cnt, pb::ESource opType, online::Role& r);
void TakeGold(uint32_t cnt, pb::ESource opType, online::Role& r);
uint32_t GoldCount(const online::Role& r);

// Grants one price item: Add(oriname, count) when its mtype is Good and its count is above 0,
// both taken as unsigned 32-bit numbers; any other price item changes nothing. Session's loop.
void Prize(const pb::CPriceItem& item, pb::ESource opType, online::Role& r);

// Component creation: makes the role's data (and so its Items map) when absent and returns a new
// component. Role manager's task, before the role reaches a session.
std::shared_ptr<Component> NewComponent(online::Role& r);

}  // namespace game::logic::components::item
