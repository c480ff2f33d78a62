// The answer checker of the load generator: what a bot believes its role holds (Model), the game
// rules read from the configuration tables (Rules), and for each request the exact envelopes the
// server must answer with, in order (Expected). Nothing here touches the network; a Player feeds
// received envelopes to a Matcher and counts the findings.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "com/cfgs/store.h"
#include "pb/msg.pb.h"
#include "pb/msg_cfg_auto.pb.h"
#include "pb/msg_player.pb.h"
#include "pb/service.pb.h"

namespace tools::bots {

// What went wrong with an answer.
enum class Violation {
  Order,       // another message came where this one was due
  Field,       // the right message with a wrong body
  Decode,      // a body that does not decode
  Unexpected,  // a message when none was due
  Timeout,     // a due message did not come in time
  Stream,      // the stream ended while answers were due, or ended with an error
};
inline constexpr int kViolationKinds = 6;
const char* ViolationName(Violation v);

struct Finding {
  Violation kind;
  std::string detail;
};

// The configuration tables the rules read (the ones the manage server serves to the game server).
class Rules {
 public:
  explicit Rules(std::shared_ptr<const com::cfgs::ConfigStore> store) : store_(std::move(store)) {}
  // Loads a folder the way the stand-in manage server sends it; nullopt and `err` on failure.
  static std::optional<Rules> FromFolder(const std::string& dir, std::string* err);

  const pb::MsgItemCfg* Item(uint32_t id) const;
  uint32_t GoldItem() const;  // the "JinBi" row of "SpecialItem"; 0 when absent
  const pb::MsgHeroCfg* Hero(uint32_t cfgId) const;
  const pb::MsgHeroLevelCfg* Level(uint32_t type, uint32_t level) const;
  const pb::MsgHeroStarCfg* Star(uint32_t type, uint32_t star) const;
  const pb::MsgHeroPinJieCfg* PinJie(uint32_t type, uint32_t pinJie, uint32_t job) const;
  const pb::MsgRegionList* Region(uint32_t id) const;
  // The lowest region whose battles are local (`local`) or run by the fight center; 0 if none.
  uint32_t FirstRegion(bool local) const;

 private:
  std::shared_ptr<const com::cfgs::ConfigStore> store_;
};

// One expected envelope: its identifier and what its body must be. Either the body equals a known
// message (most answers), or a check decides (nullopt: good); a check may also teach the model what
// it could not know before (the role's guid at first login, the session ID the server gave the
// stream).
struct Expected {
  using Check = std::function<std::optional<Finding>(const pb::SrvMsg&)>;
  Expected() = default;
  Expected(uint32_t i, Check c, bool collects = false) : id(i), check(std::move(c)), collectsItems(collects) {}
  // The body must equal `want` (maps compare as maps).
  static Expected Exactly(uint32_t id, const google::protobuf::Message& want);

  // The finding for `env`, which carries this envelope's identifier; nullopt: good.
  std::optional<Finding> Verify(const pb::SrvMsg& env) const;

  uint32_t id = 0;
  Check check;
  // For Exactly: the wanted body's deterministic encoding, and its type. The body a server sends
  // for such a message is mostly the same bytes, which settles it without decoding anything.
  std::string body;
  const google::protobuf::Message* bodyType = nullptr;
  // Set for the fight center's result: any number of item notices, then 607; `id` is 607.
  // `check` sees the 607, then `checkNotices` the notices that came before it.
  bool collectsItems = false;
  std::function<std::optional<Finding>(const std::vector<pb::SrvMsg>&)> checkNotices;
};

// The answers due on one stream, in order.
class Matcher {
 public:
  void Add(std::vector<Expected> e);
  bool Done() const { return due_.empty(); }
  // The identifier of the next due envelope (0 when none).
  uint32_t Next() const { return due_.empty() ? 0 : due_.front().id; }
  // Checks one received envelope against what is due. Any finding means the rest of what was due
  // can no longer be trusted: the matcher is then empty.
  std::optional<Finding> Feed(const pb::SrvMsg& env);
  void Clear() { due_.clear(); }

 private:
  std::deque<Expected> due_;
  std::vector<pb::SrvMsg> collected_;  // item notices before a fight result
};

// What a bot believes about its role.
struct Model {
  std::string acc;
  bool known = false;        // the role's data was learned from a login answer
  pb::MsgPlayerData player;  // items and heroes as the server must hold them
  uint32_t guidMax = 0;      // highest hero guid the server gave out for this role
  bool guidMaxKnown = true;
  enum class Battle { None, Local, Unknown } battle = Battle::None;
  uint32_t serverId = 0;   // this server's ID as battles report it; 0 until learned
  uint32_t sessionId = 0;  // the session of the current stream as battles report it; 0 until learned
};

// Request builders. Each fills `req` with the envelope to send, updates `m` to the state after the
// server applied it, and returns the envelopes due on the same stream in answer.

// A login (first, cached or after a hand-over): the login gift, then 501 with the role.
std::vector<Expected> PlanLogin(Model& m, const Rules& r, pb::SrvMsg* req);
// A login after the model was lost: the same shape, and the role is learned anew from the answer.
std::vector<Expected> PlanResync(Model& m, const Rules& r, pb::SrvMsg* req);
// A reconnection of a role cached offline: 502 with the role, no gift.
std::vector<Expected> PlanReConn(Model& m, pb::SrvMsg* req);
// Feeds `cnt` of item `item` to hero `hero`.
std::vector<Expected> PlanLevelUp(Model& m, const Rules& r, uint32_t hero, uint32_t item, uint32_t cnt,
                                  pb::SrvMsg* req);
// Raises hero `hero` a star, paying with the heroes `cost`.
std::vector<Expected> PlanStarUp(Model& m, const Rules& r, uint32_t hero, const std::vector<uint32_t>& cost,
                                 pb::SrvMsg* req);
// A normal rank-up of hero `hero`.
std::vector<Expected> PlanRankUp(Model& m, const Rules& r, uint32_t hero, pb::SrvMsg* req);
// A battle in `region` with these fighters: 602 at once for a local region; for a fight-center
// region 602 from the fight center, then its result (item notices and 607).
std::vector<Expected> PlanBattleCreate(Model& m, const Rules& r, uint32_t region, const std::vector<uint32_t>& fighters,
                                       pb::SrvMsg* req);
std::vector<Expected> PlanBattleEnter(Model& m, pb::SrvMsg* req);
std::vector<Expected> PlanBattleLeave(Model& m, const Rules& r, uint32_t winner, pb::SrvMsg* req);
// The kick a stream gets when its role is handed to another stream: 1 with no body.
Expected ExpectKick();

// Choices the scripts make from the model.

// Guids of the role's heroes, ascending.
std::vector<uint32_t> HeroGuids(const Model& m);
// Cost heroes that make a star-up of `hero` pass, or empty when the role has none to spare.
std::vector<uint32_t> StarCost(const Model& m, const Rules& r, uint32_t hero);
// The count of item `id` the model holds (0 without entry).
uint32_t Held(const Model& m, uint32_t id);

}  // namespace tools::bots
