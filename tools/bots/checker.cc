/*
 * Predicts what the game server must answer to a bot's request and checks the real answers against
 * it. A Plan function fills the request, moves the player's Model on as the server is expected to,
 * and returns the due answers in order; a Matcher queues them and holds each incoming message
 * against the front one. Rules gives the plans the same configuration tables to reckon with. What
 * the server alone decides, such as guids, sessions and the first role, is written into the Model
 * by the checks as answers arrive. The checks hold references to the Model, so it must outlive
 * them, and plans must be made in the order the requests are sent.
 */
#include "tools/bots/checker.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "pb/msg_base.pb.h"
#include "pb/msg_config.pb.h"
#include "pb/msg_fight.pb.h"
#include "pb/msg_id_cli2ser.pb.h"
#include "pb/msg_id_ser2cli.pb.h"
#include "pb/registry.h"
#include "tools/manage/folder.h"

namespace tools::bots {

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Map entries have no fixed order in a plain encoding; the deterministic mode sorts them, so two
// equal messages whose maps were filled in different orders give the same bytes.
std::string deterministicEncoding(const Message& m) {
  std::string out;
  google::protobuf::io::StringOutputStream raw(&out);
  google::protobuf::io::CodedOutputStream coded(&raw);
  coded.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&coded);
  // Gives the unused end of the buffer back to the string. Without this call it would happen in
  // the stream's destructor, which may run after the return value has been made from out.
  coded.Trim();
  return out;
}

// Field-by-field equality (maps as maps), as MessageDifferencer::Equals decides it, except that a
// NaN equals itself. Most answers match: equal deterministic encodings settle those without
// walking the fields by reflection, and only the rest go to the differencer (which also sees
// -0.0 equal to 0.0, where the encodings differ).
bool sameMessage(const Message& want, const Message& got) {
  if (deterministicEncoding(want) == deterministicEncoding(got)) return true;
  return MessageDifferencer::Equals(want, got);
}

// Every login gives these (the login gift) (gold, item 4, hero 101).
constexpr uint32_t kGiftGold = 9999;
constexpr uint32_t kGiftItem = 4;
constexpr uint32_t kGiftItemCount = 888;
constexpr uint32_t kGiftHero = 101;
// Every battle result grants this.
constexpr uint32_t kRewardItem = 4;
constexpr int32_t kRewardCnt = 100;

// Codes in the answers to battle enter and leave: the first when the model holds a local battle,
// the second otherwise.
constexpr uint32_t kRetOK = 1;
constexpr uint32_t kRetNoBattle = 101;

// An id without a registered name prints as the bare number, so an unknown message can still be
// reported.
std::string idName(uint32_t id) {
  auto n = pb::S2CName(id);
  return std::to_string(id) + (n.empty() ? "" : "(" + std::string(n) + ")");
}

std::string text(const Message& m) { return "{" + pb::TextOf(m) + "}"; }

void setRequest(pb::SrvMsg* req, uint32_t id, const Message& body) {
  req->set_id(id);
  req->set_msg(body.SerializeAsString());
}

Finding fieldFinding(uint32_t id, const Message& want, const Message& got) {
  return {Violation::Field, idName(id) + ": want " + text(want) + " got " + text(got)};
}

// Nullopt means success and a filled out; a finding means the bytes did not parse and out must not
// be used. Callers can thus pass the result straight on.
template <class M>
std::optional<Finding> decode(const pb::SrvMsg& env, M& out) {
  if (!out.ParseFromString(env.msg())) return Finding{Violation::Decode, idName(env.id()) + ": body does not decode"};
  return std::nullopt;
}

// The count is the new total, not the change: gaining 100 on top of 50 must be told as 150.
Expected itemNotice(uint32_t id, uint32_t cnt) {
  pb::MsgItem m;
  m.set_id(id);
  m.set_cnt(cnt);
  return Expected::Exactly(pb::S2CItem, m);
}

// The hero is encoded at once, so later changes to it in the model do not touch an answer already
// due.
Expected heroAnswer(pb::MsgHeroProto::Operator op, const pb::MsgHero& hero) {
  pb::MsgHeroProto m;
  m.set_op(op);
  *m.mutable_hero() = hero;
  return Expected::Exactly(pb::S2CHeroAck, m);
}

// Item operations as the server applies them; each change is told with a notice.
void addItem(Model& m, const Rules& r, uint32_t id, uint32_t cnt, std::vector<Expected>& out) {
  if (r.Item(id) == nullptr) return;  // not in the table: nothing changes, nothing is sent
  auto& items = *m.player.mutable_items();
  // Added in 64 bits so that a full stack stops at the maximum instead of wrapping: 4294967290
  // plus 100 becomes 4294967295. The notice is expected even when the cap swallows part of the
  // gain.
  uint64_t next = uint64_t(items[id]) + cnt;
  next = std::min<uint64_t>(next, std::numeric_limits<uint32_t>::max());
  items[id] = static_cast<uint32_t>(next);
  out.push_back(itemNotice(id, items[id]));
}

// An item without an entry is not enough even for a count of 0, while an entry holding 0 is. Held
// does not make this difference.
bool enough(const Model& m, uint32_t id, uint32_t cnt) {
  auto it = m.player.items().find(id);
  return it != m.player.items().end() && it->second >= cnt;
}

// Takes all of cnt or nothing. An entry that drops to 0 stays in the map, which matters because
// the role answer is compared with the whole map, zero entries included.
void delItem(Model& m, uint32_t id, uint32_t cnt, std::vector<Expected>& out) {
  if (!enough(m, id, cnt)) return;
  auto& items = *m.player.mutable_items();
  items[id] -= cnt;
  out.push_back(itemNotice(id, items[id]));
}

// Experience: levels while the total passes the level's need; the star's limit is looked at
// only after a level was gained; what is left when the climb stops is lost.
void addExp(const Rules& r, uint32_t exp, pb::MsgHero& hero) {
  const auto* cfg = r.Hero(hero.cfgid());
  if (cfg == nullptr) return;
  const auto* level = r.Level(cfg->type(), hero.level());
  if (level == nullptr) return;
  uint32_t total = hero.exp() + exp;
  for (;;) {
    // A total equal to the need does not raise the level. With a need of 100, a hero at 30 that
    // gains 70 stays with 100 experience; one that gains 200 goes up and carries 130 to the next
    // level's need.
    if (total <= level->needexp()) {
      hero.set_exp(total);
      return;
    }
    hero.set_level(hero.level() + 1);
    total -= level->needexp();
    // Cleared before the two exits below, so a climb stopped by the star's limit or by a missing
    // level row leaves 0. With a limit of 10, a hero reaching level 10 with 130 left over ends at
    // level 10 with 0.
    hero.set_exp(0);
    const auto* star = r.Star(cfg->type(), hero.star());
    if (star == nullptr || hero.level() >= star->levellimit()) return;
    level = r.Level(cfg->type(), hero.level());
    if (level == nullptr) return;
  }
}

// The three parts of every login gift.
void loginGrants(Model& m, const Rules& r, std::vector<Expected>& out) {
  // The order of these grants is the order in which the answers must arrive. A grant whose item or
  // hero is not in the tables drops out of the list without disturbing the others.
  addItem(m, r, r.GoldItem(), kGiftGold, out);
  addItem(m, r, kGiftItem, kGiftItemCount, out);
  if (r.Hero(kGiftHero) == nullptr) return;
  if (!m.guidMaxKnown) {
    // The server may have given out guids the model never saw: learn the new one.
    out.push_back({pb::S2CHeroAck, [&m](const pb::SrvMsg& env) -> std::optional<Finding> {
                     pb::MsgHeroProto got;
                     if (auto f = decode(env, got)) return f;
                     pb::MsgHeroProto want;
                     want.set_op(pb::MsgHeroProto::Add);
                     auto* h = want.mutable_hero();
                     h->set_cfgid(kGiftHero);
                     // Copied from the answer, so the comparison below cannot fail on it; that is
                     // why a guid of 0 is refused separately. The other fields must be those of a
                     // fresh hero.
                     h->set_guid(got.hero().guid());
                     h->set_star(1);
                     h->set_pinjie(1);
                     h->set_level(1);
                     if (!sameMessage(want, got) || got.hero().guid() == 0) {
                       return fieldFinding(pb::S2CHeroAck, want, got);
                     }
                     m.guidMax = got.hero().guid();
                     m.guidMaxKnown = true;
                     return std::nullopt;
                   }});
    return;
  }
  // Guids are expected to run on without gaps: if the highest so far is 7, the gift's hero must be
  // 8. The counter moves when the login is planned, not when it is answered.
  ++m.guidMax;
  pb::MsgHero hero;
  hero.set_cfgid(kGiftHero);
  hero.set_guid(m.guidMax);
  hero.set_star(1);
  hero.set_pinjie(1);
  hero.set_level(1);
  (*m.player.mutable_heros())[hero.guid()] = hero;
  out.push_back(heroAnswer(pb::MsgHeroProto::Add, hero));
}

// The role sent with 501 or 502, as the model stands when the request goes out. Before the first
// answer the model knows only the account, items and heroes; the rest (guid, level, name ...) is
// learned from it. The expected answer is built here, once: the check runs once and only compares.
Expected roleAnswer(Model& m, uint32_t id) {
  // Both the player and the known flag are copied now, so plans made while this answer is under
  // way do not change what it is compared with.
  pb::MsgLoginForCli expect;
  expect.set_ret(pb::LCSuccess);
  *expect.mutable_player() = m.player;
  return {
      id,
      [&m, id, expect = std::move(expect), known = m.known](const pb::SrvMsg& env) mutable -> std::optional<Finding> {
        pb::MsgLoginForCli got;
        if (auto f = decode(env, got)) return f;
        if (!known) {
          // Starts from the role the server sent and puts the model's heroes, items and account
          // back in. The comparison can then fail on those three and on the result code, while the
          // learned fields equal themselves.
          pb::MsgPlayerData learned = got.player();
          learned.mutable_heros()->swap(*expect.mutable_player()->mutable_heros());
          learned.mutable_items()->swap(*expect.mutable_player()->mutable_items());
          learned.set_account(m.acc);
          *expect.mutable_player() = std::move(learned);
        }
        // The guid needs its own test, because on the first answer it was copied from the message
        // and would match even as 0.
        if (!sameMessage(expect, got) || got.player().guid() == 0) {
          return fieldFinding(id, expect, got);
        }
        if (!known) {
          // Done after the comparison, so a wrong role never enters the model. It replaces the
          // whole player, including changes planned since the login, so the first role answer
          // should be handled before plans that alter the player.
          m.player = std::move(*got.mutable_player());
          m.known = true;
        }
        return std::nullopt;
      }};
}

}  // namespace

const char* ViolationName(Violation v) {
  switch (v) {
    case Violation::Order:
      return "order";
    case Violation::Field:
      return "field";
    case Violation::Decode:
      return "decode";
    case Violation::Unexpected:
      return "unexpected";
    case Violation::Timeout:
      return "timeout";
    case Violation::Stream:
      return "stream";
  }
  // Reached by values outside the listed kinds. Leaving out a default case lets the compiler warn
  // when a new kind has no name here.
  return "?";
}

// ---------------------------------------------------------------- Rules

std::optional<Rules> Rules::FromFolder(const std::string& dir, std::string* err) {
  // Reads the folder into one message, then builds the lookup store from it. A failure in either
  // step puts its text in *err, which must not be null, and gives nullopt; on success *err is not
  // touched.
  pb::MsgOriginalCfgs cfgs;
  if (auto e = tools::manage::LoadFolder(dir, cfgs)) {
    *err = *e;
    return std::nullopt;
  }
  auto store = com::cfgs::NewCfgStore();
  if (auto e = com::cfgs::Reload(cfgs, *store)) {
    *err = *e;
    return std::nullopt;
  }
  return Rules(std::move(store));
}

// This and the other record lookups can give null; the plans test for that and treat it as a rule
// that does not exist.
const pb::MsgItemCfg* Rules::Item(uint32_t id) const { return store_->GetRecord<pb::MsgItemCfg>("GoodsList", id); }

// Gives 0 when the row is missing. That 0 is then used as an ordinary item id, so gold is neither
// granted nor announced unless the table has an item 0.
uint32_t Rules::GoldItem() const {
  const auto* rec = store_->GetRecord<pb::MsgSpecialItemCfg>("SpecialItem", std::string_view("JinBi"));
  return rec == nullptr ? 0 : rec->id();
}

const pb::MsgHeroCfg* Rules::Hero(uint32_t cfgId) const {
  return store_->GetRecord<pb::MsgHeroCfg>("HeroAttri", cfgId);
}

const pb::MsgHeroLevelCfg* Rules::Level(uint32_t type, uint32_t level) const {
  return store_->GetRecord<pb::MsgHeroLevelCfg>("HeroLevel", com::cfgs::JoinKey(type, level));
}

const pb::MsgHeroStarCfg* Rules::Star(uint32_t type, uint32_t star) const {
  return store_->GetRecord<pb::MsgHeroStarCfg>("HeroStar", com::cfgs::JoinKey(type, star));
}

// The parts are joined in the order type, pinJie, job; another order would ask for a different
// key.
const pb::MsgHeroPinJieCfg* Rules::PinJie(uint32_t type, uint32_t pinJie, uint32_t job) const {
  return store_->GetRecord<pb::MsgHeroPinJieCfg>("HeroPinJie", com::cfgs::JoinKey(type, pinJie, job));
}

const pb::MsgRegionList* Rules::Region(uint32_t id) const {
  return store_->GetRecord<pb::MsgRegionList>("RegionList", id);
}

// Takes the first match in the order KeysInt gives the ids, or 0 when there is none. A checktype
// of 0 means local, the same test PlanBattleCreate uses, and any other value counts as not local.
uint32_t Rules::FirstRegion(bool local) const {
  for (int64_t id : store_->KeysInt("RegionList")) {
    const auto* r = Region(static_cast<uint32_t>(id));
    if (r != nullptr && (r->checktype() == 0) == local) return static_cast<uint32_t>(id);
  }
  return 0;
}

// ---------------------------------------------------------------- Expected

Expected Expected::Exactly(uint32_t id, const Message& want) {
  // Stores the wanted message as bytes plus the prototype of its type instead of a check function.
  // A set bodyType is what tells Verify to compare bytes; the prototype belongs to the factory of
  // compiled-in types and is not freed here.
  Expected e;
  e.id = id;
  e.body = deterministicEncoding(want);
  e.bodyType = google::protobuf::MessageFactory::generated_factory()->GetPrototype(want.GetDescriptor());
  return e;
}

std::optional<Finding> Expected::Verify(const pb::SrvMsg& env) const {
  // Without a body type the expectation was built from a function, which judges the message itself
  // and may also learn from it.
  if (bodyType == nullptr) return check(env);
  // Equal bytes decode to the wanted message; other bytes may still encode it (fields in another
  // order, map entries in another order, -0.0 for 0.0), so they are decoded and compared.
  if (env.msg() == body) return std::nullopt;
  std::unique_ptr<Message> want(bodyType->New()), got(bodyType->New());
  want->ParseFromString(body);
  if (auto f = decode(env, *got)) return f;
  if (!sameMessage(*want, *got)) return fieldFinding(id, *want, *got);
  return std::nullopt;
}

// ---------------------------------------------------------------- Matcher

void Matcher::Add(std::vector<Expected> e) {
  // New answers queue behind those still due, so everything owed to an earlier request must arrive
  // before the answers to a later one.
  for (auto& x : e) due_.push_back(std::move(x));
}

// Takes one message; nullopt means it fitted. A finding leaves nothing due, so one mistake is
// reported once instead of making all later answers look out of order. The model may then differ
// from the server, and PlanResync can bring it back in line.
std::optional<Finding> Matcher::Feed(const pb::SrvMsg& env) {
  if (due_.empty()) return Finding{Violation::Unexpected, idName(env.id()) + " when nothing was due"};
  Expected& e = due_.front();
  // These notices cannot be judged yet, because the result that explains them comes after them.
  // They are kept, and the result stays at the front of the queue.
  if (e.collectsItems && env.id() == pb::S2CItem) {
    collected_.push_back(env);
    return std::nullopt;
  }
  if (env.id() != e.id) {
    Finding f{Violation::Order, "want " + idName(e.id) + " got " + idName(env.id())};
    due_.clear();
    collected_.clear();
    return f;
  }
  std::optional<Finding> f;
  if (e.collectsItems) {
    // The result's check sees the notices that came before it.
    std::vector<pb::SrvMsg> notices;
    // The swap also empties collected_, so the next collecting result starts with no notices left
    // from this one.
    notices.swap(collected_);
    f = e.Verify(env);
    // Skipped when the result itself was wrong, since checkNotices relies on the message that the
    // result's check decoded.
    if (!f && e.checkNotices) f = e.checkNotices(notices);
  } else {
    f = e.Verify(env);
  }
  // Removed only now, because e refers to this element while it is being verified.
  due_.pop_front();
  if (f) {
    due_.clear();
    collected_.clear();
  }
  return f;
}

// ---------------------------------------------------------------- plans

std::vector<Expected> PlanLogin(Model& m, const Rules& r, pb::SrvMsg* req) {
  pb::MsgLogin login;
  login.set_acc(m.acc);
  setRequest(req, pb::C2SLogin, login);
  m.sessionId = 0;  // a new stream is a new session
  std::vector<Expected> out;
  loginGrants(m, r, out);
  // Has to follow loginGrants: the role is copied from the model here and must already contain the
  // gift. With 100 gold before, the notice and the role must both say 10099.
  out.push_back(roleAnswer(m, pb::S2CLoginAck));
  return out;
}

// Logs in without relying on the model beyond the account name. The gift's answers are checked
// mainly for their order, and the role that follows replaces the player in the model.
std::vector<Expected> PlanResync(Model& m, const Rules& r, pb::SrvMsg* req) {
  pb::MsgLogin login;
  login.set_acc(m.acc);
  setRequest(req, pb::C2SLogin, login);
  // Stays false until the gift's hero arrives; the check below sets it again with the guid
  // received.
  m.guidMaxKnown = false;
  // Entering and leaving treat everything but Local as no battle; planning a new local battle
  // makes the state certain again.
  m.battle = Model::Battle::Unknown;
  m.sessionId = 0;
  std::vector<Expected> out;
  // Accepts every body, even one that does not decode; the Matcher still insists on the id and its
  // place in the order.
  auto any = [](const pb::SrvMsg&) -> std::optional<Finding> { return std::nullopt; };
  // The gift's counts cannot be predicted; their order still can.
  if (r.Item(r.GoldItem()) != nullptr) out.push_back({pb::S2CItem, any});
  if (r.Item(kGiftItem) != nullptr) out.push_back({pb::S2CItem, any});
  if (r.Hero(kGiftHero) != nullptr) {
    // Learns the guid the server gave; the hero itself arrives with the role below.
    out.push_back({pb::S2CHeroAck, [&m](const pb::SrvMsg& env) -> std::optional<Finding> {
                     pb::MsgHeroProto got;
                     if (auto f = decode(env, got)) return f;
                     if (got.op() != pb::MsgHeroProto::Add || got.hero().cfgid() != kGiftHero) {
                       return Finding{Violation::Field, idName(env.id()) + ": want the gift's hero got " + text(got)};
                     }
                     m.guidMax = got.hero().guid();
                     m.guidMaxKnown = true;
                     return std::nullopt;
                   }});
  }
  out.push_back(
      {pb::S2CLoginAck, [&m](const pb::SrvMsg& env) -> std::optional<Finding> {
         pb::MsgLoginForCli got;
         if (auto f = decode(env, got)) return f;
         // Only success and the account can be tested here. Whatever else the role holds is taken
         // as the new truth, even where it differs from the old model.
         if (got.ret() != pb::LCSuccess || got.player().account() != m.acc) {
           return Finding{Violation::Field, idName(env.id()) + ": want success for " + m.acc + " got " + text(got)};
         }
         m.player = got.player();
         m.known = true;
         return std::nullopt;
       }});
  return out;
}

// Unlike a login this brings no gift, so the role alone is due, just as the model has it. The
// session is forgotten and learned again from the next battle's answer.
std::vector<Expected> PlanReConn(Model& m, pb::SrvMsg* req) {
  pb::MsgReConn rc;
  rc.set_acc(m.acc);
  setRequest(req, pb::C2SReConn, rc);
  m.sessionId = 0;
  return {roleAnswer(m, pb::S2CReConnAck)};
}

// The cost is told with an item notice before the hero's answer. When the item is unknown or too
// few are held, the answer still comes, with the hero unchanged and no notice.
std::vector<Expected> PlanLevelUp(Model& m, const Rules& r, uint32_t hero, uint32_t item, uint32_t cnt,
                                  pb::SrvMsg* req) {
  pb::MsgHeroProto msg;
  msg.set_op(pb::MsgHeroProto::LevelUp);
  msg.mutable_upreq()->set_guid(hero);
  auto* cost = msg.mutable_upreq()->add_cost();
  cost->set_id(item);
  cost->set_cnt(cnt);
  setRequest(req, pb::C2SHero, msg);
  std::vector<Expected> out;
  auto it = m.player.mutable_heros()->find(hero);
  if (it == m.player.mutable_heros()->end()) return out;  // no such hero: no answer
  const auto* cfg = r.Item(item);
  // Tested here although delItem tests it too: delItem gives no sign of refusing, and the
  // experience must not be added without the payment. Three items with a param1 of 50 give 150.
  if (cfg != nullptr && enough(m, item, cnt)) {
    delItem(m, item, cnt, out);
    addExp(r, cfg->param1() * cnt, it->second);
  }
  out.push_back(heroAnswer(pb::MsgHeroProto::LevelUp, it->second));
  return out;
}

std::vector<Expected> PlanStarUp(Model& m, const Rules& r, uint32_t hero, const std::vector<uint32_t>& cost,
                                 pb::SrvMsg* req) {
  pb::MsgHeroProto msg;
  msg.set_op(pb::MsgHeroProto::StarUp);
  msg.mutable_starreq()->set_guid(hero);
  for (uint32_t c : cost) msg.mutable_starreq()->add_costhero(c);
  setRequest(req, pb::C2SHero, msg);
  std::vector<Expected> out;
  auto& heros = *m.player.mutable_heros();
  if (heros.find(hero) == heros.end()) return out;
  // Makes all its tests before the first change, so a refusal leaves heroes and gold as they were
  // and the answer shows the same hero.
  auto apply = [&]() -> bool {
    const auto* cfg = r.Hero(heros[hero].cfgid());
    if (cfg == nullptr || cost.empty()) return false;
    const auto* star = r.Star(cfg->type(), heros[hero].star());
    if (star == nullptr || Held(m, r.GoldItem()) < star->jinbi()) return false;
    std::unordered_set<uint32_t> seen;
    uint32_t n = 0;
    for (uint32_t c : cost) {
      // The raised hero cannot pay for itself, and a cost hero counts once.
      if (c == hero || !seen.insert(c).second) return false;
      auto it = heros.find(c);
      if (it == heros.end() || it->second.star() < star->herostar()) return false;
      ++n;
    }
    // More heroes than needed are allowed, and all of them are used up: with a need of 2 and 3
    // offered, three are deleted.
    if (n < star->herocnt()) return false;
    // The deletions are told in the order the request named the heroes, then the gold, then the
    // raised hero.
    for (uint32_t c : cost) {
      heros.erase(c);
      pb::MsgHeroProto del;
      del.set_op(pb::MsgHeroProto::Del);
      del.set_guid(c);
      out.push_back(Expected::Exactly(pb::S2CHeroAck, del));
    }
    // A price of 0 still produces a notice with the unchanged count if the model has a gold entry,
    // and none if it has not.
    delItem(m, r.GoldItem(), star->jinbi(), out);
    heros[hero].set_star(heros[hero].star() + 1);
    return true;
  };
  // The result is not needed, as the hero's answer is due whether or not the star was raised.
  apply();
  out.push_back(heroAnswer(pb::MsgHeroProto::StarUp, heros[hero]));
  return out;
}

std::vector<Expected> PlanRankUp(Model& m, const Rules& r, uint32_t hero, pb::SrvMsg* req) {
  pb::MsgHeroProto msg;
  msg.set_op(pb::MsgHeroProto::PinJieUp);
  msg.mutable_pinjiereq()->set_guid(hero);
  msg.mutable_pinjiereq()->set_type(pb::MsgHeroPinJieUpReq::Normal);
  setRequest(req, pb::C2SHero, msg);
  std::vector<Expected> out;
  auto& heros = *m.player.mutable_heros();
  auto it = heros.find(hero);
  if (it == heros.end()) return out;
  // Remains valid through the payments below, since delItem changes the items and not the heroes.
  pb::MsgHero& h = it->second;
  const auto* cfg = r.Hero(h.cfgid());
  const auto* pj = cfg == nullptr ? nullptr : r.PinJie(cfg->type(), h.pinjie(), cfg->job());
  // Both prices are tested before either is taken, so a hero lacking only gold does not lose the
  // other item. The notices then come in the order item, gold.
  if (pj != nullptr && enough(m, pj->cost(), pj->costcnt()) && Held(m, r.GoldItem()) >= pj->jinbi()) {
    delItem(m, pj->cost(), pj->costcnt(), out);
    delItem(m, r.GoldItem(), pj->jinbi(), out);
    h.set_pinjie(h.pinjie() + 1);
  }
  out.push_back(heroAnswer(pb::MsgHeroProto::PinJieUp, h));
  return out;
}

namespace {

// The start record the server sends for the player's battle in `region` with `fighters`, before
// the session and server IDs that only the server knows.
pb::MsgBattleStartData battleStartFor(const Model& m, uint32_t region, const std::vector<uint32_t>& fighters) {
  pb::MsgBattleStartData start;
  start.set_battleid(region);
  auto* me = start.add_roles();
  me->set_acc(m.acc);
  me->set_guid(m.player.guid());
  for (size_t i = 0; i < fighters.size(); ++i) {
    auto* f = me->add_fighters();
    f->set_id(fighters[i]);
    // The place in the line-up counted from 1, not the guid of a hero the player owns. Fighters 7
    // and 9 get guids 1 and 2, and only the first is visible.
    f->set_guid(static_cast<uint32_t>(i + 1));
    f->set_atk(10);
    f->set_def(1);
    f->set_hp(100);
    f->set_maxhp(100);
    f->set_speed(800);
    f->set_visible(i == 0);
  }
  return start;
}

// The answer to a battle creation: `start` with the server's own session and server IDs (learned
// from the first answer, checked after), and for a fight-center battle what the fight center adds.
// Keeps the battle's guid in *battleGuid.
Expected battleCreateAnswer(Model& m, const pb::MsgBattleStartData& start, bool local,
                            std::shared_ptr<uint32_t> battleGuid) {
  return {pb::BattleCreateAck, [&m, start, local, battleGuid](const pb::SrvMsg& env) -> std::optional<Finding> {
            pb::MsgBattleCreateAck got;
            if (auto f = decode(env, got)) return f;
            pb::MsgBattleCreateAck want;
            *want.mutable_btstart() = start;
            const auto& gotStart = got.btstart();
            auto* wantRole = want.mutable_btstart()->mutable_roles(0);
            // An answer without roles reads as session 0, which is refused below, instead of
            // reaching past the end of the list.
            const uint32_t gotSession = gotStart.roles_size() > 0 ? gotStart.roles(0).sesid() : 0;
            const uint32_t gotSrv = gotStart.roles_size() > 0 ? gotStart.roles(0).serverid() : 0;
            // A 0 in the model means not known yet, so the answer's own value is taken and matches
            // itself. Once learned it must repeat until a login or reconnect clears the session;
            // the server's ID is not cleared by them.
            wantRole->set_sesid(m.sessionId != 0 ? m.sessionId : gotSession);
            wantRole->set_serverid(m.serverId != 0 ? m.serverId : gotSrv);
            // In a local battle the fight center's fields are left unset in the wanted record, so
            // a value in one of them counts as a mismatch.
            if (local) {
              want.set_guid(0);
            } else {
              // What the fight center adds to the start record is its own business.
              want.set_guid(m.player.guid());
              auto* ws = want.mutable_btstart();
              ws->set_battleguid(gotStart.battleguid());
              ws->set_battlecreateserver(gotStart.battlecreateserver());
              ws->set_ftid(gotStart.ftid());
              ws->set_token(gotStart.token());
              ws->set_battledifficulty(gotStart.battledifficulty());
            }
            if (!sameMessage(want, got) || gotSession == 0) {
              return fieldFinding(pb::BattleCreateAck, want, got);
            }
            // Learned only from an answer that passed, so a wrong one cannot set the values later
            // answers are held to.
            m.sessionId = gotSession;
            m.serverId = gotSrv;
            *battleGuid = gotStart.battleguid();
            return std::nullopt;
          }};
}

// The fight center's result of the battle *battleGuid in `region`: its items are granted in order
// (the reward of item 4 last), each with its notice, then 607 lists them all.
Expected fightCenterResult(Model& m, const Rules& r, uint32_t region, std::shared_ptr<const uint32_t> battleGuid) {
  // The third value makes the Matcher collect the item notices that arrive ahead of this result.
  Expected result{pb::BattleFinish, nullptr, true};
  // Shared by the two functions below: the first decodes the result into it, the second reads the
  // items from it. They must run in that order.
  auto finish = std::make_shared<pb::MsgBattleFinish>();
  result.check = [&m, region, battleGuid, finish](const pb::SrvMsg& env) -> std::optional<Finding> {
    if (auto f = decode(env, *finish)) return f;
    const auto& d = finish->btfinish();
    const bool rewardLast = d.items_size() > 0 && d.items(d.items_size() - 1).mtype() == pb::Good &&
                            d.items(d.items_size() - 1).oriname() == int32_t(kRewardItem) &&
                            d.items(d.items_size() - 1).count() == kRewardCnt;
    if (d.guid() != m.player.guid() || d.battleid() != region || d.battleguid() != *battleGuid || !rewardLast) {
      return Finding{Violation::Field, idName(env.id()) + ": want the result of battle " + std::to_string(*battleGuid) +
                                           " for guid " + std::to_string(m.player.guid()) +
                                           " ending with the reward, got " + text(*finish)};
    }
    return std::nullopt;
  };
  result.checkNotices = [&m, &r, finish](const std::vector<pb::SrvMsg>& notices) -> std::optional<Finding> {
    std::vector<Expected> want;
    for (const auto& it : finish->btfinish().items()) {
      // Entries of another type or without a positive count bring no notice. The test also keeps a
      // negative count from turning into a huge one in the cast below.
      if (it.mtype() != pb::Good || it.count() <= 0) continue;
      // The model gains these items now, not when the battle was planned, since the list is
      // unknown until the result comes. Holding 888 of item 4, a result listing 5 and then 100 of
      // it must have been preceded by notices of 893 and 993.
      addItem(m, r, static_cast<uint32_t>(it.oriname()), static_cast<uint32_t>(it.count()), want);
    }
    // Comparing the sizes first keeps the loop below within both lists.
    if (want.size() != notices.size()) {
      return Finding{Violation::Order, "want " + std::to_string(want.size()) + " item notices before " +
                                           idName(pb::BattleFinish) + " got " + std::to_string(notices.size())};
    }
    for (size_t i = 0; i < want.size(); ++i) {
      if (auto f = want[i].Verify(notices[i])) return f;
    }
    return std::nullopt;
  };
  return result;
}

}  // namespace

std::vector<Expected> PlanBattleCreate(Model& m, const Rules& r, uint32_t region, const std::vector<uint32_t>& fighters,
                                       pb::SrvMsg* req) {
  pb::MsgBattleCreateReq msg;
  msg.set_battleid(region);
  for (uint32_t f : fighters) msg.add_fighters(f);
  setRequest(req, pb::BattleCreateReq, msg);
  const auto* cfg = r.Region(region);
  if (cfg == nullptr || fighters.empty()) return {};  // dropped without answer

  const bool local = cfg->checktype() == 0;
  // Filled when the creation's answer is checked and read when the result is; the Matcher's order
  // guarantees the first comes before the second.
  auto battleGuid = std::make_shared<uint32_t>(0);
  std::vector<Expected> out{battleCreateAnswer(m, battleStartFor(m, region, fighters), local, battleGuid)};
  // A local battle stays open until PlanBattleLeave ends it. One at the fight center leaves
  // m.battle alone and has its result due straight after the creation's answer.
  if (local) {
    m.battle = Model::Battle::Local;
    return out;
  }
  out.push_back(fightCenterResult(m, r, region, battleGuid));
  return out;
}

// Entering does not change the model, so a second enter in the same local battle expects the same
// two messages again.
std::vector<Expected> PlanBattleEnter(Model& m, pb::SrvMsg* req) {
  setRequest(req, pb::BattleEnterReqToGs, pb::MsgBattleEnterReq());
  pb::MsgBattleEnterAck ack;
  if (m.battle == Model::Battle::Local) {
    ack.set_retcode(kRetOK);
    return {Expected::Exactly(pb::BattleEnterAck, ack), Expected::Exactly(pb::BattleStart, pb::MsgBattleStart())};
  }
  ack.set_retcode(kRetNoBattle);
  return {Expected::Exactly(pb::BattleEnterAck, ack)};
}

// With a local battle the reward is fixed, so all three answers are known beforehand: the
// acknowledgement, the notice with the new total, and the result repeating the winner sent. If the
// reward item is not in the table, the notice drops out but the result still lists it.
std::vector<Expected> PlanBattleLeave(Model& m, const Rules& r, uint32_t winner, pb::SrvMsg* req) {
  pb::MsgBattleLeaveReq msg;
  msg.set_winner(winner);
  setRequest(req, pb::BattleLeaveReqToGs, msg);
  pb::MsgBattleLeaveAck ack;
  if (m.battle != Model::Battle::Local) {
    ack.set_retcode(kRetNoBattle);
    return {Expected::Exactly(pb::BattleLeaveAck, ack)};
  }
  ack.set_retcode(kRetOK);
  std::vector<Expected> out{Expected::Exactly(pb::BattleLeaveAck, ack)};
  addItem(m, r, kRewardItem, kRewardCnt, out);
  pb::MsgBattleFinish fin;
  fin.mutable_btfinish()->set_winner(winner);
  auto* it = fin.mutable_btfinish()->add_items();
  it->set_mtype(pb::Good);
  it->set_oriname(kRewardItem);
  it->set_count(kRewardCnt);
  out.push_back(Expected::Exactly(pb::BattleFinish, fin));
  // A second leave without a new local battle therefore expects the no-battle code and no reward.
  m.battle = Model::Battle::None;
  return out;
}

Expected ExpectKick() {
  return {pb::Gm2GtKickRole, [](const pb::SrvMsg& env) -> std::optional<Finding> {
            if (!env.msg().empty()) return Finding{Violation::Field, idName(env.id()) + ": the kick carries a body"};
            return std::nullopt;
          }};
}

// ---------------------------------------------------------------- choices

std::vector<uint32_t> HeroGuids(const Model& m) {
  std::vector<uint32_t> out;
  for (const auto& [guid, h] : m.player.heros()) out.push_back(guid);
  // The map's own order is not fixed; sorting makes choices based on this list depend on the
  // model's contents alone.
  std::sort(out.begin(), out.end());
  return out;
}

// Chooses the lowest guids that meet the tests PlanStarUp makes, leaving out the hero to be
// raised. Raising hero 3 of heroes 1 to 5 with a need of 2 gives 1 and 2 if their stars suffice.
std::vector<uint32_t> StarCost(const Model& m, const Rules& r, uint32_t hero) {
  auto it = m.player.heros().find(hero);
  if (it == m.player.heros().end()) return {};
  const auto* cfg = r.Hero(it->second.cfgid());
  const auto* star = cfg == nullptr ? nullptr : r.Star(cfg->type(), it->second.star());
  if (star == nullptr || Held(m, r.GoldItem()) < star->jinbi()) return {};
  // At least one, because PlanStarUp refuses an empty cost list even where the table asks for no
  // heroes.
  const uint32_t need = std::max<uint32_t>(1, star->herocnt());
  std::vector<uint32_t> out;
  for (uint32_t g : HeroGuids(m)) {
    if (g == hero || m.player.heros().at(g).star() < star->herostar()) continue;
    out.push_back(g);
    if (out.size() == need) return out;
  }
  // Too few were found; an empty list is returned rather than a partial one, which would be
  // refused.
  return {};
}

// Looks the item up without creating an entry, since an added 0 would make the model's role differ
// from the server's.
uint32_t Held(const Model& m, uint32_t id) {
  auto it = m.player.items().find(id);
  return it == m.player.items().end() ? 0 : it->second;
}

}  // namespace tools::bots
