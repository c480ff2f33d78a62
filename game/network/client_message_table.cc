#include "game/network/client_message_table.h"

#include <cstdlib>
#include <iterator>
#include <string>

#include "com/log/log.h"
#include "com/metrics/metrics.h"
#include "com/util/duration.h"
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
  ~HandleTimer() {
    handledMsgs.Inc(id);
    handleSeconds.Observe(id, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
};

}  // namespace

ClientMessageTable clientMessageTable(0xffff);

void ClientMessageTable::Register(uint32_t id, CreateFunc create, HandleFunc handle) {
  if (id >= handlers.size()) return;
  handlers[id] = std::make_unique<ClientMessageHandler>(ClientMessageHandler{std::move(create), std::move(handle)});
}

const ClientMessageHandler* ClientMessageTable::getHandler(uint16_t id) const {
  if (id >= handlers.size()) return nullptr;
  const ClientMessageHandler* h = handlers[id].get();
  if (h == nullptr || !h->createFunc) return nullptr;
  return h;
}

std::shared_ptr<google::protobuf::Message> ClientMessageTable::parseMsg(const ClientMessageHandler& h,
                                                                        const std::string& data, com::util::Err* err) {
  auto msg = h.createFunc();
  if (msg != nullptr && !msg->ParseFromString(data)) *err = std::string(errUndecodableBody);
  return msg;
}

com::util::Err ClientMessageTable::handle(uint16_t id, const std::string& data,
                                          const std::shared_ptr<online::Session>& s) const {
  ASSERT_ON_TASK(s.get(), "the session's loop");
  const bool trace = com::log::Enabled(com::log::Level::Trace);
  const auto start = std::chrono::steady_clock::now();
  const ClientMessageHandler* h = getHandler(id);
  if (h == nullptr) return std::string(errNoHandler);
  com::util::Err err;
  auto msg = parseMsg(*h, data, &err);
  if (err) return err;
  {
    HandleTimer timer{id, start};
    h->handleFunc(msg, s);
  }
  if (trace) {
    auto cost = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    // "handle [<id>]<name> cost:<duration>, msg:<text>", built in the thread's own buffer, reused
    // line after line (the log copies what it is given). The message's text, the bulk of the line,
    // is read from the bytes that arrived, which say the same as the decoded message: no handler
    // changes its request.
    thread_local std::string line;
    com::log::ReuseLineBuffer(line);
    line.append("handle [");
    const fmt::format_int number(id);
    line.append(number.data(), number.size());
    line.push_back(']');
    line.append(pb::C2SName(id));
    line.append(" cost:");
    line.append(com::util::DurationText(cost));
    line.append(", msg:");
    if (msg != nullptr) pb::AppendTextOf(line, *msg, data);
    com::log::Write(com::log::Level::Trace, line);
  }
  return std::nullopt;
}

void RegisterClientHandler(uint32_t msgID, CreateFunc create, HandleFunc handle) {
  clientMessageTable.Register(msgID, std::move(create), std::move(handle));
}

}  // namespace game::network
