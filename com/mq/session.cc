/*
 * Carries bus messages both ways for one server and counts what becomes of them. Incoming: a
 * consumer calls Deliver, which parses the packet, looks up its identifier in the handler table
 * and runs the handler, whose outcome goes back to the consumer. Outgoing: Send encodes a packet
 * and queues it in the producer, which later reports confirmation or drop to a SendOutcome.
 * Handlers must be registered before the first consumer is added, because the table is read
 * without a lock. The consumer list has its own mutex, and consumers are stopped before the
 * producer so that running handlers can still send.
 */
#include "com/mq/session.h"

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "com/log/log.h"
#include "com/metrics/metrics.h"
#include "com/util/duration.h"
#include "com/util/stack.h"
#include "pb/registry.h"

namespace com::mq {

namespace {

com::metrics::IdCounters& sentMsgs = com::metrics::Default().AddIdCounters(
    "mq_messages_sent_total", "Bus messages the daemon confirmed, by identifier.", pb::S2SName);
com::metrics::IdCounters& failedMsgs = com::metrics::Default().AddIdCounters(
    "mq_send_failures_total", "Bus messages that could not be queued, or were dropped unconfirmed, by identifier.",
    pb::S2SName);
com::metrics::IdCounters& receivedMsgs = com::metrics::Default().AddIdCounters(
    "mq_messages_received_total", "Bus messages delivered to this server, by identifier.", pb::S2SName);

// A null message, from an identifier without a body, becomes an empty text.
std::string textOf(const google::protobuf::Message* m) { return m ? pb::TextOf(*m) : std::string(); }

// What becomes of a packet a session sent: counted by identifier, and a drop logged at warning
// level. Drops come in floods during an outage, so each cause logs at most one
// line a second and the next line says how many were not logged. Called on a producer's io thread
// or on a sending task; never waits (beyond the log's own queue).
class SendOutcome : public Producer::Listener {
 public:
  void onConfirmed(uint16_t tag) override {
    // Each identifier has its own slot and no other data depends on it, so relaxed ordering is
    // enough.
    sentMsgs.Inc(tag);
    lastConfirmedNs_[tag].store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count(),
        std::memory_order_relaxed);
  }
  // When a packet of identifier `id` was last confirmed; 0 when never. Any task.
  int64_t lastConfirmedNs(uint16_t id) const { return lastConfirmedNs_[id].load(std::memory_order_relaxed); }
  void onDropped(uint16_t tag, std::string_view topic, DropCause cause, std::string_view why) override {
    failedMsgs.Inc(tag);
    // The limit is kept per cause, so a flood of one kind does not hide the first line of another.
    auto& l = limits_[int(cause)];
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    int64_t last = l.lastMs.load(std::memory_order_relaxed);
    // 0 means nothing was logged yet, so the first drop always passes. Example: a drop at 5000 ms
    // is logged, those at 5200 and 5900 are just counted, and one at 6000 is logged with "2 more
    // dropped".
    if (last != 0 && now - last < 1000) {
      l.quiet.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Two threads can both find the second over. The exchange lets one of them log; the other
    // finds lastMs changed and adds its drop to the quiet count.
    if (!l.lastMs.compare_exchange_strong(last, now)) {
      l.quiet.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Reading and zeroing in one step means a drop counted meanwhile goes into this line or a
    // later one, never into both.
    uint64_t quiet = l.quiet.exchange(0);
    if (quiet == 0) {
      com::log::Warnf("send msg {} to {} dropped ({}): {}", tag, topic, DropCauseName(cause), why);
    } else {
      com::log::Warnf("send msg {} to {} dropped ({}): {}; {} more dropped for this cause since the last line", tag,
                      topic, DropCauseName(cause), why, quiet);
    }
  }

 private:
  struct Limit {
    std::atomic<int64_t> lastMs{0};
    std::atomic<uint64_t> quiet{0};
  };
  Limit limits_[kDropCauses];
  // 65536 slots cover every uint16_t tag, including 65535, which the handler table does not hold.
  // The braces set them all to 0, the value for "never confirmed".
  std::unique_ptr<std::atomic<int64_t>[]> lastConfirmedNs_ { new std::atomic<int64_t>[65536] {} };
};

}  // namespace

Err HandlerTable::handle(uint16_t id, std::string_view data, uint16_t senderId, const Delivery& delivery,
                         Outcome* out) const {
  auto start = std::chrono::steady_clock::now();
  // kSize is 65535, so identifier 65535 fits the type but not the table; the bound has to be
  // tested before the index is used.
  if (id >= kSize || !entries[id].createFunc) return std::string(ErrAPINotFind);
  const auto& h = entries[id];
  auto msg = h.createFunc();
  // A null message skips parsing, and the handler is called with nullptr whatever bytes came
  // along.
  if (msg && !msg->ParseFromArray(data.data(), int(data.size()))) return std::string(ErrMsgParser);
  if (h.durableFunc) {
    Outcome o = h.durableFunc(msg, senderId, delivery);
    // Written after the durable handler has returned: if it throws, the caller's outcome keeps the
    // value it had.
    if (out != nullptr) *out = std::move(o);
  } else if (h.handleFunc) {
    h.handleFunc(msg, senderId);
  }
  if (id > kTraceEnd && com::log::Enabled(com::log::Level::Trace)) {  // the text form is costly
    com::log::Tracef("handle [{}]{} cost:{} from:{} {}", id, pb::S2SName(id),
                     com::util::DurationText(std::chrono::steady_clock::now() - start), senderId, textOf(msg.get()));
  }
  return std::nullopt;
}

Config SessionConfig() {
  Config c = DefaultConfig();
  c.lookupdPollInterval = std::chrono::seconds(5);
  return c;
}

std::unique_ptr<NsqSession> NewNsqSession(std::string nsqdAddr, std::vector<std::string> lookupAddrs) {
  return std::make_unique<NsqSession>(std::move(nsqdAddr), std::move(lookupAddrs), SessionConfig());
}

NsqSession::NsqSession(std::string nsqdAddr, std::vector<std::string> lookupAddrs, Config c)
    : cfg(std::move(c)), lookupAddrs(std::move(lookupAddrs)) {
  addProducer(nsqdAddr);
}

NsqSession::~NsqSession() {
  std::vector<std::unique_ptr<Consumer>> cs;
  {
    std::lock_guard lk(consumersMu_);
    cs.swap(consumers_);
  }
  // The consumers were moved out of the list first, so their Stop runs without consumersMu_; a
  // handler still running can take that lock.
  for (auto& c : cs) c->Stop();
  // Members are destroyed in reverse order, so sendOutcome_ goes before the producer that holds a
  // plain pointer to it. The producer must have ended its callbacks by then.
  Stop();
}

void NsqSession::addProducer(const std::string& nsqdAddr) {
  try {
    // The listener has to exist first, because the producer is given its address.
    sendOutcome_ = std::make_unique<SendOutcome>();
    producer = std::make_unique<Producer>(nsqdAddr, cfg, sendOutcome_.get());
  } catch (const std::exception& e) {
    com::log::Panic(e.what());
  }
  com::log::Infof("add producer to {}", nsqdAddr);
}

void NsqSession::RegisterHandler(uint32_t msgID, CreateFunc create, HandleFunc handle) {
  if (msgID >= HandlerTable::kSize) {
    com::log::Panicf("register bus handler for {}: identifiers stop at {}", msgID, HandlerTable::kSize - 1);
  }
  // The whole entry is replaced, so a durable handler registered earlier for this identifier is
  // gone and cannot win in handle().
  handlers.entries[msgID] = HandlerEntry{std::move(create), std::move(handle), nullptr};
}

void NsqSession::RegisterDurableHandler(uint32_t msgID, CreateFunc create, DurableHandleFunc handle) {
  if (msgID >= HandlerTable::kSize) {
    com::log::Panicf("register bus handler for {}: identifiers stop at {}", msgID, HandlerTable::kSize - 1);
  }
  handlers.entries[msgID] = HandlerEntry{std::move(create), nullptr, std::move(handle)};
}

void NsqSession::AddConsumer(const std::string& topic, const std::string& channel) {
  std::unique_ptr<Consumer> c;
  try {
    // The callback keeps `this`, so a consumer must be stopped before the session goes; the
    // destructor does that.
    c = std::make_unique<Consumer>(topic, channel, cfg, [this](const Message& m) { return Deliver(m); });
  } catch (const std::exception& e) {
    com::log::Panic(e.what());
  }
  try {
    c->ConnectToLookupds(lookupAddrs);
  } catch (const std::exception& e) {
    com::log::Panic(e.what());
  }
  {
    std::lock_guard lk(consumersMu_);
    // The consumer is listed once its connect call has succeeded. If anything above throws, it is
    // destroyed and the list is unchanged.
    consumers_.push_back(std::move(c));
  }
  com::log::Infof("add consumer t:{}, c:{}", topic, channel);
}

Err NsqSession::HandleMessage(const Message& msg) {
  Deliver(msg);
  return std::nullopt;
}

void NsqSession::StopConsumers(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::unique_ptr<Consumer>> cs;
  {
    std::lock_guard lk(consumersMu_);
    // Emptying the list under the lock means a second call, or the destructor, finds nothing left
    // to stop.
    cs.swap(consumers_);
  }
  // Each consumer's wait for its durable write runs side by side, under the one deadline.
  std::vector<std::thread> stops;
  // Each thread refers to an element of cs, which stays untouched until all threads are joined.
  for (auto& c : cs) stops.emplace_back([&c, deadline] { c->Stop(deadline); });
  for (auto& t : stops) t.join();
}

Outcome NsqSession::Deliver(const Message& msg) {
  // The default outcome stands unless a durable handler returns another, so unknown, undecodable
  // and throwing messages are finished and not delivered again.
  Outcome out;
  try {
    Packet p = ParsePacket(msg.body);
    // Counted after parsing and before handling, so a message counts even when its handler is
    // missing or throws.
    receivedMsgs.Inc(uint16_t(p.msgId));
    const Delivery d{msg.id, msg.attempts};
    if (auto err = handlers.handle(p.msgId, p.body, p.senderId, d, &out); err && p.msgId > kTraceEnd) {
      com::log::Warnf("handle msg {} err:{}", p.msgId, *err);
    }
  } catch (const std::exception& e) {
    com::log::Errorf("{}", e.what());
    com::util::LogStack();
  } catch (...) {
    com::log::Error("unknown failure while handling a bus message");
    com::util::LogStack();
  }
  return out;
}

Err NsqSession::Send(std::string_view topic, uint32_t msgId, const google::protobuf::Message* msgData,
                     uint32_t senderId, SendOptions opt) {
  // Metrics and the tag use the low 16 bits: 0x10000 + 2500 counts as 2500.
  uint16_t id = uint16_t(msgId);
  std::string pkg;
  auto err = EncodePacket(msgId, msgData, senderId, pkg);
  // The producer hands the tag back to SendOutcome, which counts by it; a value set by the caller
  // is overwritten.
  opt.tag = id;
  if (!err) err = producer->Publish(topic, std::move(pkg), opt);
  if (err) {
    // Counts a packet that was never queued; one dropped after queueing is counted in onDropped.
    failedMsgs.Inc(id);
    return err;
  }
  // This line means queued, not confirmed.
  if (id > kTraceEnd && com::log::Enabled(com::log::Level::Trace)) {
    com::log::Tracef("send to {} [{}][{}] {}", topic, id, pb::S2SName(id), textOf(msgData));
  }
  return std::nullopt;
}

bool NsqSession::Flush(std::chrono::milliseconds timeout) { return producer ? producer->Flush(timeout) : true; }

std::chrono::steady_clock::time_point NsqSession::LastConfirmed(uint16_t id) const {
  if (!sendOutcome_) return {};
  // The cast holds because addProducer stores nothing but a SendOutcome here.
  const int64_t ns = static_cast<const SendOutcome&>(*sendOutcome_).lastConfirmedNs(id);
  if (ns == 0) return {};
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

void NsqSession::Stop() {
  if (producer) producer->Stop();
}

std::vector<std::pair<std::string, std::string>> NsqSession::Subscriptions() const {
  std::lock_guard lk(consumersMu_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : consumers_) out.emplace_back(c->Topic(), c->Channel());
  return out;
}

size_t NsqSession::ConnectedDaemons() const {
  std::lock_guard lk(consumersMu_);
  size_t n = 0;
  for (const auto& c : consumers_) n += c->Connected();
  return n;
}

}  // namespace com::mq
