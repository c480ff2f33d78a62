/*
 * Keeps a role's item counts, with gold handled as one more item id. Add and Del do the changing:
 * each edits the map entry, marks the role as changed and then sends the resulting count. Add
 * consults Cfg first, so an unknown id makes no entry, while Del relies on Enough to prove that
 * its subtraction is possible. The gold calls resolve their id through SpecialItemId and then
 * follow the same paths, and Prize filters a price item before passing it to Add.
 */
#include "game/logic/components/item/item.h"

#include <limits>

#include "com/log/log.h"
#include "game/configs/configs.h"
#include "pb/msg_id_ser2cli.pb.h"

namespace game::logic::components::item {

namespace {

constexpr uint64_t kMaxCount = std::numeric_limits<uint32_t>::max();

// The role's counts; a role always has its data once its components exist.
google::protobuf::Map<uint32_t, uint32_t>* items(online::Role& r) { return r.Data ? r.Data->mutable_items() : nullptr; }

const google::protobuf::Map<uint32_t, uint32_t>* items(const online::Role& r) {
  return r.Data ? &r.Data->items() : nullptr;
}

void sendCount(uint32_t ID, uint32_t cnt, const online::Role& r) {
  pb::MsgItem msg;
  msg.set_id(ID);
  msg.set_cnt(cnt);
  r.Send(pb::S2CItem, msg);
}

}  // namespace

std::shared_ptr<const pb::MsgItemCfg> Cfg(uint32_t index) {
  return configs::CfgRecord<pb::MsgItemCfg>("GoodsList", index,
                                            [&] { com::log::Warnf("can not find item cfg:{}", index); });
}

uint32_t SpecialItemId(pb::ESpecialItem index) {
  // The rows are keyed by the enum value's name; a value without a name finds no row.
  auto cfg = configs::CfgRecord<pb::MsgSpecialItemCfg>("SpecialItem", pb::ESpecialItem_Name(index), [&] {
    com::log::Warnf("can not find Special item cfg:{}", static_cast<int>(index));
  });
  // A missing record yields 0, which the gold calls pass on as an ordinary item id.
  return cfg ? cfg->id() : 0;
}

void Add(uint32_t ID, uint32_t cnt, pb::ESource /*opType*/, online::Role& r) {
  if (Cfg(ID) == nullptr) {
    com::log::Warnf("item {} not in cfg", ID);
    return;
  }
  auto* m = items(r);
  if (m == nullptr) return;
  // Indexing inserts a 0 for an id not yet held, so adding 0 still creates an entry.
  uint32_t& count = (*m)[ID];
  // Widening before the addition prevents a wrap: 4294967290 + 10 gives 4294967300 and is capped,
  // where 32-bit arithmetic would give 4.
  const uint64_t sum = uint64_t{count} + cnt;
  if (sum > kMaxCount) {
    com::log::Errorf("{} item {} > maxuint32", r.Guid, ID);
    count = static_cast<uint32_t>(kMaxCount);
  } else {
    count = static_cast<uint32_t>(sum);
  }
  r.MarkChanged();
  sendCount(ID, count, r);
}

bool Del(uint32_t ID, uint32_t cnt, pb::ESource /*opType*/, online::Role& r) {
  if (!Enough(ID, cnt, r)) return false;
  // Enough has shown that the data and the entry exist and that the count covers cnt, so this
  // neither dereferences null nor inserts, and the subtraction cannot wrap.
  uint32_t& count = (*items(r))[ID];
  count -= cnt;
  r.MarkChanged();
  sendCount(ID, count, r);
  return true;
}

bool Enough(uint32_t ID, uint32_t cnt, const online::Role& r) {
  const auto* m = items(r);
  if (m == nullptr) return false;
  auto it = m->find(ID);
  return it != m->end() && it->second >= cnt;
}

uint32_t Get(uint32_t ID, const online::Role& r) {
  const auto* m = items(r);
  if (m == nullptr) return 0;
  auto it = m->find(ID);
  return it == m->end() ? 0 : it->second;
}

void AddGold(uint32_t cnt, pb::ESource opType, online::Role& r) { Add(SpecialItemId(pb::JinBi), cnt, opType, r); }

void TakeGold(uint32_t cnt, pb::ESource opType, online::Role& r) { Del(SpecialItemId(pb::JinBi), cnt, opType, r); }

uint32_t GoldCount(const online::Role& r) { return Get(SpecialItemId(pb::JinBi), r); }

void Prize(const pb::CPriceItem& item, pb::ESource opType, online::Role& r) {
  if (item.mtype() != pb::Good || item.count() <= 0) return;
  // The count is positive here, so its cast keeps the value; an oriname of -1 becomes 4294967295
  // and is then subject to Add's table check.
  Add(static_cast<uint32_t>(item.oriname()), static_cast<uint32_t>(item.count()), opType, r);
}

std::shared_ptr<Component> NewComponent(online::Role& r) {
  if (!r.Data) r.Data = std::make_shared<pb::MsgPlayerData>();
  return std::make_shared<Component>();
}

}  // namespace game::logic::components::item
