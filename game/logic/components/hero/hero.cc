#include "game/logic/components/hero/hero.h"

#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "com/log/log.h"
#include "game/configs/configs.h"
#include "game/logic/components/item/item.h"
#include "pb/msg_id_ser2cli.pb.h"
#include "pb/msg_server.pb.h"

namespace game::logic::components::hero {

namespace {

using Operator = pb::MsgHeroProto::Operator;

pb::MsgHero* getHero(uint32_t guid, online::Role& r) {
  if (!r.Data) return nullptr;
  auto* heros = r.Data->mutable_heros();
  auto it = heros->find(guid);
  return it == heros->end() ? nullptr : &it->second;
}

// Adds experience, levelling up while the total passes the current level's NeedExp. The star's
// level limit is checked only after a level has been gained; whatever is left when a limit or a
// missing table row stops the climb is lost.
void heroAddExp(uint32_t exp, pb::MsgHero& hero) {
  auto heroCfg = CfgHero(hero.cfgid());
  if (heroCfg == nullptr) return;
  const uint32_t type = heroCfg->type();
  auto levelCfg = CfgHeroLevel(type, hero.level());
  if (levelCfg == nullptr) return;
  uint32_t total = hero.exp() + exp;
  for (;;) {
    if (total <= levelCfg->needexp()) {
      hero.set_exp(total);
      return;
    }
    hero.set_level(hero.level() + 1);
    total -= levelCfg->needexp();
    hero.set_exp(0);
    auto starCfg = CfgHeroStar(type, hero.star());
    if (starCfg == nullptr || hero.level() >= starCfg->levellimit()) return;
    levelCfg = CfgHeroLevel(type, hero.level());
    if (levelCfg == nullptr) return;
  }
}

// Feeds the Cost items to the hero. Every entry is checked before anything is taken — each item
// must be configured, and the role must hold the sum of all entries naming it — so a request that
// fails half-way costs the player nothing.
void heroLevelUp(const pb::MsgHeroUpReq& req, pb::MsgHero& hero, online::Role& r) {
  struct Take {
    uint32_t id;
    uint32_t cnt;
    uint32_t expPerUnit;
  };
  std::vector<Take> takes;
  takes.reserve(static_cast<size_t>(req.cost_size()));
  std::unordered_map<uint32_t, uint64_t> need;
  for (const auto& cost : req.cost()) {
    auto cfg = item::Cfg(cost.id());
    if (cfg == nullptr) {
      com::log::Warnf("can not find item:{}", cost.id());
      return;
    }
    uint64_t& total = need[cost.id()];
    total += cost.cnt();
    if (total > std::numeric_limits<uint32_t>::max() || !item::Enough(cost.id(), static_cast<uint32_t>(total), r)) {
      return;
    }
    takes.push_back({cost.id(), cost.cnt(), cfg->param1()});
  }
  uint32_t exp = 0;
  for (const auto& t : takes) {
    item::Del(t.id, t.cnt, pb::HeroUp, r);
    exp += t.expPerUnit * t.cnt;
  }
  heroAddExp(exp, hero);
}

// Raises the hero's star, consuming every listed cost hero and the star's gold. The raised hero
// cannot pay for itself and a cost hero counts once: either would let the request pass the
// HeroCnt check with fewer heroes than it consumes, or destroy the hero being raised.
void heroStarUp(const pb::MsgHeroStarUpReq& req, uint32_t guid, online::Role& r) {
  pb::MsgHero* hero = getHero(guid, r);
  auto heroCfg = CfgHero(hero->cfgid());
  if (heroCfg == nullptr) return;
  if (req.has_speceilcost()) return;
  if (req.costhero_size() == 0) return;
  auto starCfg = CfgHeroStar(heroCfg->type(), hero->star());
  if (starCfg == nullptr) return;
  if (item::GoldCount(r) < starCfg->jinbi()) return;
  std::unordered_set<uint32_t> seen;
  uint32_t cnt = 0;
  for (uint32_t costGuid : req.costhero()) {
    if (costGuid == guid || !seen.insert(costGuid).second) return;
    const pb::MsgHero* cost = getHero(costGuid, r);
    if (cost == nullptr || cost->star() < starCfg->herostar()) return;
    ++cnt;
  }
  if (cnt < starCfg->herocnt()) return;
  for (uint32_t costGuid : req.costhero()) Del(costGuid, r);
  item::TakeGold(starCfg->jinbi(), pb::HeroUp, r);
  hero = getHero(guid, r);
  hero->set_star(hero->star() + 1);
  r.MarkChanged();
}

void rankUpNormal(pb::MsgHero& hero, online::Role& r) {
  auto heroCfg = CfgHero(hero.cfgid());
  if (heroCfg == nullptr) return;
  auto rankCfg = CfgHeroRank(heroCfg->type(), hero.pinjie(), heroCfg->job());
  if (rankCfg == nullptr) return;
  if (rankCfg->cost() == item::SpecialItemId(pb::JinBi)) {
    // The cost is gold itself: the cost and the gold are one sum of the same item.
    const uint64_t need = uint64_t(rankCfg->costcnt()) + rankCfg->jinbi();
    if (need > std::numeric_limits<uint32_t>::max() || !item::Enough(rankCfg->cost(), uint32_t(need), r)) return;
  } else {
    if (!item::Enough(rankCfg->cost(), rankCfg->costcnt(), r)) return;
    if (item::GoldCount(r) < rankCfg->jinbi()) return;
  }
  item::Del(rankCfg->cost(), rankCfg->costcnt(), pb::HeroUp, r);
  item::TakeGold(rankCfg->jinbi(), pb::HeroUp, r);
  hero.set_pinjie(hero.pinjie() + 1);
  r.MarkChanged();
}

void levelUp(const pb::MsgHeroUpReq& req, online::Role& r) {
  pb::MsgHero* hero = getHero(req.guid(), r);
  if (hero == nullptr) {
    com::log::Warnf("can not find hero :{}", req.guid());
    return;
  }
  heroLevelUp(req, *hero, r);
  r.MarkChanged();
  SendHeroInfo(pb::MsgHeroProto::LevelUp, *hero, r);
}

void starUp(const pb::MsgHeroStarUpReq& req, online::Role& r) {
  if (getHero(req.guid(), r) == nullptr) {
    com::log::Warnf("can not find hero :{}", req.guid());
    return;
  }
  heroStarUp(req, req.guid(), r);
  SendHeroInfo(pb::MsgHeroProto::StarUp, *getHero(req.guid(), r), r);
}

void rankUp(const pb::MsgHeroPinJieUpReq& req, online::Role& r) {
  pb::MsgHero* hero = getHero(req.guid(), r);
  if (hero == nullptr) {
    com::log::Warnf("can not find hero :{}", req.guid());
    return;
  }
  // Only the normal rank-up has a rule; the card types change nothing. The request's Cost is not
  // read: the table says what a rank costs.
  if (req.type() == pb::MsgHeroPinJieUpReq::Normal) rankUpNormal(*hero, r);
  SendHeroInfo(pb::MsgHeroProto::PinJieUp, *hero, r);
}

}  // namespace

std::shared_ptr<const pb::MsgHeroCfg> CfgHero(uint32_t index) {
  return configs::CfgRecord<pb::MsgHeroCfg>("HeroAttri", index,
                                            [&] { com::log::Warnf("not find cfg:{} from HeroAttri.txt", index); });
}

std::shared_ptr<const pb::MsgHeroLevelCfg> CfgHeroLevel(uint32_t t, uint32_t level) {
  return configs::CfgRecord<pb::MsgHeroLevelCfg>("HeroLevel", com::cfgs::JoinKey(t, level), [&] {
    com::log::Warnf("not find cfg:{},{} from HeroLevel.txt", t, level);
  });
}

std::shared_ptr<const pb::MsgHeroStarCfg> CfgHeroStar(uint32_t t, uint32_t star) {
  return configs::CfgRecord<pb::MsgHeroStarCfg>("HeroStar", com::cfgs::JoinKey(t, star), [&] {
    com::log::Warnf("not find cfg:{},{} from HeroStar.txt", t, star);
  });
}

std::shared_ptr<const pb::MsgHeroPinJieCfg> CfgHeroRank(uint32_t t, uint32_t rank, uint32_t job) {
  return configs::CfgRecord<pb::MsgHeroPinJieCfg>("HeroPinJie", com::cfgs::JoinKey(t, rank, job), [&] {
    com::log::Warnf("not find cfg:{},{},{} from HeroPinJie.txt", t, rank, job);
  });
}

std::shared_ptr<Component> NewComponent(online::Role& r) {
  if (!r.Data) r.Data = std::make_shared<pb::MsgPlayerData>();
  auto data = std::make_shared<Component>();
  for (const auto& [guid, hero] : r.Data->heros()) {
    if (guid > data->LastHeroGuid) data->LastHeroGuid = guid;
  }
  return data;
}

Component* ComponentOf(const online::Role& r) { return r.GetComp<Component>(online::ComponentKind::Hero); }

const pb::MsgHero* Add(uint32_t cfgID, online::Role& r) {
  if (CfgHero(cfgID) == nullptr) {
    com::log::Warnf("can not find hero cfg :{}", cfgID);
    return nullptr;
  }
  Component* data = ComponentOf(r);
  if (data == nullptr || !r.Data) return nullptr;
  if (data->LastHeroGuid == std::numeric_limits<uint32_t>::max()) {
    // The next guid would wrap to 0 and then run over the guids of heroes the role holds.
    com::log::Errorf("role {} has given out the last hero guid: hero {} not added", r.Guid, cfgID);
    return nullptr;
  }
  ++data->LastHeroGuid;
  pb::MsgHero& hero = (*r.Data->mutable_heros())[data->LastHeroGuid];
  hero.Clear();
  hero.set_cfgid(cfgID);
  hero.set_guid(data->LastHeroGuid);
  hero.set_star(1);
  hero.set_pinjie(1);
  hero.set_level(1);
  hero.set_exp(0);
  r.MarkChanged();
  SendHeroInfo(pb::MsgHeroProto::Add, hero, r);
  return &hero;
}

void Del(uint32_t guid, online::Role& r) {
  if (r.Data) r.Data->mutable_heros()->erase(guid);
  r.MarkChanged();
  pb::MsgHeroProto msg;
  msg.set_op(pb::MsgHeroProto::Del);
  msg.set_guid(guid);
  r.Send(pb::S2CHeroAck, msg);
}

void SendHeroInfo(Operator op, const pb::MsgHero& hero, const online::Role& r) {
  pb::MsgHeroProto msg;
  msg.set_op(op);
  *msg.mutable_hero() = hero;
  r.Send(pb::S2CHeroAck, msg);
}

void OnProto(const google::protobuf::Message* msgBase, online::Role& r) {
  // The handler hands only MsgHeroProto; anything else is not ours to interpret.
  const auto* msg = dynamic_cast<const pb::MsgHeroProto*>(msgBase);
  if (msg == nullptr) return;
  switch (msg->op()) {
    case pb::MsgHeroProto::LevelUp:
      if (msg->has_upreq()) {
        levelUp(msg->upreq(), r);
      } else {
        com::log::Warnf("recv MsgHeroProto without UpReq when LevelUp:{}", r.Guid);
      }
      break;
    case pb::MsgHeroProto::StarUp:
      if (msg->has_starreq()) {
        starUp(msg->starreq(), r);
      } else {
        com::log::Warnf("recv MsgHeroProto without UpReq when StarUp:{}", r.Guid);
      }
      break;
    case pb::MsgHeroProto::PinJieUp:
      if (msg->has_pinjiereq()) {
        rankUp(msg->pinjiereq(), r);
      } else {
        com::log::Warnf("recv MsgHeroProto with without when PinJieUp:{}", r.Guid);
      }
      break;
    default:
      break;
  }
}

}  // namespace game::logic::components::hero
