/*
 * Dispatches client messages by identifier, measures the handled ones and renders durations as
 * text. Start-up code fills one process-wide table; on the session's loop, handle then finds the
 * slot, lets its factory make an empty body, decodes the payload into it and calls the handler. A
 * failed lookup or decode returns an error before the handler runs. The table has no lock, so it
 * must be complete before dispatch begins.
 */
#include "game/network/handle_climsg.h"

#include <cstdlib>

#include "com/log/log.h"
#include "com/metrics/metrics.h"
#include "com/util/owner.h"
#include "pb/registry.h"

namespace game::network {

namespace {

com::metrics::IdCounters& handledMsgs = com::metrics::Default().AddIdCounters(
    "game_client_messages_total", "Client messages handed to their handler, by identifier.", pb::C2SName);
com::metrics::IdHistograms& handleSeconds = com::metrics::Default().AddIdHistograms(
    "game_client_message_duration_seconds", "Time to decode and handle one client message, by identifier.",
    com::metrics::HandlerBuckets(), pb::C2SName);

// Counts one handled message and its time when the handler returns or throws.
struct HandleTimer {
  uint16_t id;
  std::chrono::steady_clock::time_point start;
  // Messages with no handler or an undecodable body return before a timer exists, so neither
  // metric sees them.
  ~HandleTimer() {
    handledMsgs.Inc(id);
    handleSeconds.Observe(id, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
};

}  // namespace

route cliMsgHandler(0xffff);

void route::Register(uint32_t id, CreateFunc cf, HandleFunc df) {
  if (id >= handlers.size()) return;
  handlers[id] = std::make_unique<msgHandler>(msgHandler{std::move(cf), std::move(df)});
}

const msgHandler* route::getHandler(uint16_t id) const {
  if (id >= handlers.size()) return nullptr;
  const msgHandler* h = handlers[id].get();
  // A message without body still needs a createFunc, one that returns nullptr; with an empty one
  // the slot counts as unregistered.
  if (h == nullptr || !h->createFunc) return nullptr;
  return h;
}

std::shared_ptr<google::protobuf::Message> route::parseMsg(const msgHandler& h, const std::string& data,
                                                           com::util::Err* err) {
  auto msg = h.createFunc();
  // A null body skips decoding, so the payload is ignored and no error is set.
  if (msg != nullptr && !msg->ParseFromString(data)) *err = std::string(errMsgParse);
  return msg;
}

com::util::Err route::handle(uint16_t id, const std::string& data, const std::shared_ptr<online::Session>& s) const {
  ASSERT_ON_TASK(s.get(), "the session's loop");
  const bool trace = com::log::Enabled(com::log::Level::Trace);
  const auto start = std::chrono::steady_clock::now();
  const msgHandler* h = getHandler(id);
  if (h == nullptr) return std::string(errAPINotFind);
  com::util::Err err;
  auto msg = parseMsg(*h, data, &err);
  if (err) return err;
  {
    // The inner scope records the metrics before the trace line is built, keeping text formatting
    // out of the measured time.
    HandleTimer timer{id, start};
    h->handleFunc(msg, s);
  }
  if (trace) {
    auto cost = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    com::log::Tracef("handle [{}]{} cost:{}, msg:{}", id, pb::C2SName(id), DurationText(cost),
                     msg != nullptr ? pb::TextOf(*msg) : std::string());
  }
  return std::nullopt;
}

void RegisterCliHandle(uint32_t msgID, CreateFunc cf, HandleFunc df) {
  cliMsgHandler.Register(msgID, std::move(cf), std::move(df));
}

namespace {

// Digits of v / 10^prec with the fraction's trailing zeros (and a bare point) dropped.
std::string fixed(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string digits = std::to_string(frac);
  // Puts back leading zeros that to_string loses: v = 1050 with prec 3 leaves 50, padded to 050
  // and trimmed to 05, giving 1.05.
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Negating as unsigned keeps the smallest int64 defined, where -n would overflow.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000'000) return sign + fixed(u, 3) + "µs";
  if (u < 1000'000'000) return sign + fixed(u, 6) + "ms";
  const uint64_t perSec = 1000'000'000;
  uint64_t secs = u / perSec;
  // Only the part below a minute keeps a fraction: 3723.5 seconds gives 3.5s here, then 2m3.5s,
  // then 1h2m3.5s.
  std::string s = fixed(u % (60 * perSec), 9) + "s";
  if (secs < 60) return sign + s;
  uint64_t mins = secs / 60;
  std::string m = std::to_string(mins % 60) + "m" + s;
  if (mins < 60) return sign + m;
  return sign + std::to_string(mins / 60) + "h" + m;
}

}  // namespace game::network
