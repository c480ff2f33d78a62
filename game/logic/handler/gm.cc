// GM orders from the manage server: handed to the role's session as events and run there.
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <string>

#include "com/log/log.h"
#include "game/logic/components/hero/hero.h"
#include "game/logic/components/item/item.h"
#include "game/logic/handler/handler.h"
#include "game/online/events.h"
#include "game/online/role.h"
#include "pb/msg.pb.h"
#include "pb/msg_id_ser2ser.pb.h"
#include "pb/msg_player.pb.h"

namespace game::logic::handler {

namespace {

// The most heroes a role holds; a grant that would pass it is refused.
constexpr int64_t kMaxHeroesPerRole = 10000;

// An optional sign followed by decimal digits and nothing else.
bool parseDecimal(const std::string& s, int64_t* out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    if (v < 1000000000) v = v * 10 + (s[i] - '0');  // anything this large is out of range anyway
  }
  *out = neg ? -v : v;
  return true;
}

// A parse error keeps what was read before it; the error itself is not reported.
class QuietErrors : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int, int, const std::string&) override {}
  void AddWarning(int, int, const std::string&) override {}
};

void gmAddItem(const pb::MsgGMTask& order, online::Role& r) {
  pb::CPriceItem item;
  QuietErrors quiet;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&quiet);
  parser.AllowPartialMessage(true);
  // Merging keeps the fields read before an error.
  parser.MergeFromString(order.params(), &item);
  if (item.mtype() == pb::Hero) {
    // Each hero is added one by one: a count past what a role can hold is refused, not looped over.
    const int64_t held = r.Data ? r.Data->heros_size() : 0;
    if (item.count() > 0 && held + item.count() > kMaxHeroesPerRole) {
      com::log::Warnf("GM additem: {} heroes for role {} would make more than a role holds ({}); refused", item.count(),
                      r.Guid, kMaxHeroesPerRole);
      return;
    }
    for (int32_t i = 0; i < item.count(); ++i) components::hero::Add(static_cast<uint32_t>(item.oriname()), r);
  } else if (item.mtype() == pb::Good && item.count() > 0) {
    components::item::Add(static_cast<uint32_t>(item.oriname()), static_cast<uint32_t>(item.count()), pb::System, r);
  }
}

void handleRoleCmd(const pb::MsgGMTask& order, online::Role& r) {
  if (order.mcmd() == "additem") {
    gmAddItem(order, r);
  } else if (order.mcmd() == "setlevel") {
    int64_t level = 0;
    if (parseDecimal(order.params(), &level) && level >= 1 && level <= 255 && r.Data) {
      r.Data->set_level(static_cast<uint32_t>(level));
      r.MarkChanged();
    }
  }
}

}  // namespace

void handleGMOrder(const pb::MsgGMTask& order, online::Role& r) {
  switch (order.mtype()) {
    case pb::MsgGMTask::RoleCmd:
      handleRoleCmd(order, r);
      break;
    case pb::MsgGMTask::SearchCmd:
      // The stored data itself, not the client's view.
      if (order.mcmd() == "role" && r.Data) handlerPorts().sendToManage(pb::Gm2MaRoleData, *r.Data);
      break;
    default:
      break;
  }
}

com::mq::Outcome onManageGMOrder(std::shared_ptr<pb::MsgGMTask> msg, uint16_t, const com::mq::Delivery& d) {
  if (!msg) return com::mq::Outcome::Finish();
  const auto guid = static_cast<uint32_t>(msg->mplayerid());
  return TakeGrant(d, guid, online::Event{online::GMOrder, std::move(msg), nullptr, nullptr});
}

void onGMOrder(const online::Event& e, const std::shared_ptr<online::Session>& s,
               const std::shared_ptr<online::Role>& bound) {
  auto order = std::dynamic_pointer_cast<const pb::MsgGMTask>(e.Data);
  if (!order) return;
  if (!bound) {
    RerouteWithoutRole(e, *s, static_cast<uint32_t>(order->mplayerid()));
    return;
  }
  if (AlreadyApplied(e, *bound)) return;
  handleGMOrder(*order, *bound);
  SettleGrant(e, *bound);
}

}  // namespace game::logic::handler
