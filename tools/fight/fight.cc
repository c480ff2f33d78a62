/*
 * Answers battle creation requests from a message queue and, after a set delay, sends a result for
 * each role without simulating a fight. OnCreate, called by the session's handler, numbers the
 * battle, acknowledges it and files it in pending_ by due time; the results_ thread takes it from
 * there and publishes through the same session. mu_ guards pending_ and the counters and is not
 * held while sending. Start adds the consumer, so it has to follow construction. ParseItems and
 * ParseDelay turn text into items and a delay, or return an error message.
 */
#include "tools/fight/fight.h"

#include <charconv>
#include <cmath>

#include "com/log/log.h"
#include "pb/msg_id_ser2ser.pb.h"
#include "pb/registry.h"

namespace tools::fight {

namespace {

// Results waiting for their time; beyond this a creation is answered but gets no result.
constexpr size_t kMaxPending = 100000;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// from_chars takes no leading '+', so one is dropped here. The whole text must be used up: "12x"
// fails, though out may then already hold 12, and so does a number outside T's range.
template <class T>
bool readInt(std::string_view s, T& out) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

std::string topicOf(uint32_t serverId) { return "game" + std::to_string(serverId); }

}  // namespace

com::util::Err ParseItems(std::string_view text, std::vector<pb::CPriceItem>& out) {
  // Filled apart from out, so an error in a later entry leaves the caller's list as it was.
  std::vector<pb::CPriceItem> items;
  if (trim(text).empty()) {
    out.clear();
    return std::nullopt;
  }
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view entry = trim(text.substr(0, comma));
    const auto bad = [&](std::string_view why) {
      return fmt::format("item \"{}\": {} (want TYPE:ID:COUNT, e.g. Good:12:5)", entry, why);
    };
    const size_t c1 = entry.find(':');
    const size_t c2 = c1 == std::string_view::npos ? c1 : entry.find(':', c1 + 1);
    // Exactly two colons pass. An empty entry has none, so a trailing comma is an error.
    if (c2 == std::string_view::npos || entry.find(':', c2 + 1) != std::string_view::npos) {
      return bad("three fields separated by ':'");
    }
    const std::string typeText(trim(entry.substr(0, c1)));
    pb::EItemType type{};
    int32_t typeNumber = 0;
    // A number is tried before a name; one the enum does not know falls through to the name lookup
    // and is refused there.
    if (readInt(typeText, typeNumber) && pb::EItemType_IsValid(typeNumber)) {
      type = static_cast<pb::EItemType>(typeNumber);
    } else if (!pb::EItemType_Parse(typeText, &type)) {
      return bad("unknown item type");
    }
    int32_t id = 0, count = 0;
    // In "Good:12:5" c1 is 4 and c2 is 7, so the ID is the two characters from position 5. readInt
    // trims, so blanks around the colons are accepted.
    if (!readInt(entry.substr(c1 + 1, c2 - c1 - 1), id)) return bad("the ID is not a whole number");
    if (!readInt(entry.substr(c2 + 1), count)) return bad("the count is not a whole number");
    pb::CPriceItem it;
    it.set_mtype(type);
    it.set_oriname(id);
    it.set_count(count);
    items.push_back(std::move(it));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  out = std::move(items);
  return std::nullopt;
}

com::util::Err ParseDelay(std::string_view text, std::chrono::milliseconds& out) {
  std::string_view t = trim(text);
  double scale = 1000;  // a bare number is seconds
  // "ms" has to be tested first, because "250ms" also ends with "s".
  if (t.ends_with("ms")) {
    scale = 1;
    t.remove_suffix(2);
  } else if (t.ends_with("s")) {
    t.remove_suffix(1);
  }
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars also reads "inf" and "nan", and a NaN would slip through both comparisons, hence
  // isfinite. A bare unit such as "s" leaves t empty and is refused.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v) || v < 0 ||
      v * scale > 24.0 * 3600 * 1000) {
    return fmt::format("delay \"{}\": want a duration such as 1s, 250ms or 0.5 (at most a day)", text);
  }
  out = std::chrono::milliseconds(static_cast<int64_t>(std::llround(v * scale)));
  return std::nullopt;
}

Fight::Fight(Options o) : opt_(std::move(o)) {
  ses_ = com::mq::NewNsqSession(opt_.nsqd, opt_.lookupds);
  ses_->RegisterHandler(
      pb::Gm2FcBattleCreateReq, [] { return std::make_shared<pb::MsgBattleStartData>(); },
      [this](std::shared_ptr<google::protobuf::Message> m, uint16_t ser) {
        if (m) OnCreate(static_cast<const pb::MsgBattleStartData&>(*m), ser);
      });
  results_ = std::jthread([this](std::stop_token st) { runResults(st); });
}

Fight::~Fight() {
  // The result task goes first (it publishes through the session), then the consumer, whose
  // handler may still queue a result that is never sent.
  results_.request_stop();
  due_.notify_all();
  // A battle already being sent is finished for all its roles first, since the stop is checked
  // between battles.
  results_.join();
  ses_.reset();
  if (!pending_.empty()) com::log::Infof("fight-local: {} battles stopped before their result", pending_.size());
}

void Fight::Start() { ses_->AddConsumer("fcenter", opt_.channel); }

void Fight::OnCreate(const pb::MsgBattleStartData& req, uint16_t serverId) {
  pb::MsgBattleStartData battle = req;
  {
    std::lock_guard l(mu_);
    battle.set_battleguid(++lastGuid_);
    ++created_;
  }
  const std::string topic = topicOf(serverId);
  // Sent before the battle is queued, so its result cannot overtake the acknowledgement.
  if (auto err = ses_->Send(topic, pb::Fc2GmBattleCreateAck, &battle, opt_.id)) {
    com::log::Errorf("battle {} of region {} from server {}: acknowledgement not sent: {}; no result will follow",
                     battle.battleguid(), battle.battleid(), serverId, *err);
    return;
  }
  com::log::Infof("battle {} of region {} from server {} created for {} roles; results in {}ms", battle.battleguid(),
                  battle.battleid(), serverId, battle.roles_size(), opt_.finishAfter.count());
  std::lock_guard l(mu_);
  if (pending_.size() >= kMaxPending) {
    com::log::Errorf("battle {}: {} results already waiting; this one gets none", battle.battleguid(), kMaxPending);
    return;
  }
  // The delay starts here, after the acknowledgement. The wake-up matters when the queue was empty
  // or this battle is due before the one being waited for.
  pending_.emplace(Clock::now() + opt_.finishAfter, std::move(battle));
  due_.notify_all();
}

void Fight::runResults(std::stop_token stop) {
  std::unique_lock l(mu_);
  while (!stop.stop_requested()) {
    if (pending_.empty()) {
      due_.wait(l, stop, [&] { return !pending_.empty(); });
      continue;
    }
    const auto when = pending_.begin()->first;
    if (Clock::now() < when) {
      // Wakes early for a stop or an earlier due time; the loop then looks at the front again.
      due_.wait_until(l, stop, when, [&] { return pending_.empty() || pending_.begin()->first < when; });
      continue;
    }
    auto battle = std::move(pending_.begin()->second);
    pending_.erase(pending_.begin());
    // sendResults locks mu_ itself at its end, so it must be free here; this also lets OnCreate
    // queue battles during a slow send.
    l.unlock();
    sendResults(battle);
    l.lock();
  }
}

void Fight::sendResults(const pb::MsgBattleStartData& battle) {
  for (const auto& role : battle.roles()) {
    pb::MsgBattleFinishData fin;
    fin.set_guid(role.guid());
    fin.set_battleid(battle.battleid());
    fin.set_battleguid(battle.battleguid());
    // Without a set winner each role is told that it won: roles 7 and 9 get winner 7 and winner 9.
    fin.set_winner(opt_.winner.value_or(role.guid()));
    for (const auto& it : opt_.items) *fin.add_items() = it;
    const std::string topic = topicOf(role.serverid());
    if (auto err = ses_->Send(topic, pb::Fc2GmBattleFinish, &fin, opt_.id)) {
      com::log::Errorf("battle {}: result for role {} not sent to {}: {}", battle.battleguid(), role.guid(), topic,
                       *err);
      // One failed send does not keep the other roles from their results.
      continue;
    }
    com::log::Infof("battle {}: result for role {} sent to {}: {}", battle.battleguid(), role.guid(), topic,
                    pb::TextOf(fin));
  }
  std::lock_guard l(mu_);
  // Counts battles, not messages, and also those with failed sends.
  ++finished_;
}

// Includes battles whose acknowledgement failed or that found the queue full, so it can stay above
// Finished.
uint64_t Fight::Created() const {
  std::lock_guard l(mu_);
  return created_;
}

uint64_t Fight::Finished() const {
  std::lock_guard l(mu_);
  return finished_;
}

}  // namespace tools::fight
