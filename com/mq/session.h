// The bus session: one producer, the consumers, and the table that routes a server-to-server
// message identifier to its handler. Every message body is a bus packet (packet.h).
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "com/mq/config.h"
#include "com/mq/conn.h"
#include "com/mq/consumer.h"
#include "com/mq/packet.h"
#include "com/mq/producer.h"

namespace com::mq {

// Makes a new, empty body message of the type an identifier carries; may return nullptr for an
// identifier without a body.
using CreateFunc = std::function<std::shared_ptr<google::protobuf::Message>()>;
// Handles one decoded message (nullptr when the identifier has no body) from server `senderId`.
using HandleFunc = std::function<void(std::shared_ptr<google::protobuf::Message> msg, uint16_t senderId)>;

// The delivery a message came in, for handlers whose effect must be durable before the message is
// finished towards the daemon.
struct Delivery {
  std::string_view msgId;  // the daemon's message ID (16 characters)
  uint16_t attempts = 1;   // deliveries so far, requeues that do not count left out
};
// Handles one decoded message and says when it may be finished (see Outcome).
using DurableHandleFunc =
    std::function<Outcome(std::shared_ptr<google::protobuf::Message> msg, uint16_t senderId, const Delivery& delivery)>;

inline constexpr std::string_view ErrAPINotFind = "api not register";
inline constexpr std::string_view ErrMsgParser = "parser msg error";

// Identifiers up to this one (heartbeats, configuration broadcasts) are not traced.
inline constexpr uint32_t kTraceEnd = 100;

struct HandlerEntry {
  CreateFunc createFunc;
  HandleFunc handleFunc;
  DurableHandleFunc durableFunc;  // set instead of handleFunc for durable handlers
};

class HandlerTable {
 public:
  static constexpr size_t kSize = 65535;  // indices 0 to 65534
  HandlerTable() : entries(kSize) {}

  // Decodes `data` into the registered handler's message and calls it; a durable handler's
  // outcome goes to `*out` (when given). Runs on a consumer's handling thread.
  Err handle(uint16_t id, std::string_view data, uint16_t senderId, const Delivery& delivery = {},
             Outcome* out = nullptr) const;

  std::vector<HandlerEntry> entries;  // an entry without createFunc is empty
};

class NsqSession {
 public:
  // Makes the routing table and the producer for `nsqdAddr` (connected on the first send) and
  // keeps the lookup daemon addresses. Logs "add producer to <addr>"; a malformed address logs
  // at panic level (throws com::log::PanicError). Any task; never waits.
  NsqSession(std::string nsqdAddr, std::vector<std::string> lookupAddrs, Config cfg);
  // Stops the consumers and the producer.
  ~NsqSession();
  NsqSession(const NsqSession&) = delete;
  NsqSession& operator=(const NsqSession&) = delete;

  // Stores the handler for msgID (below 65535), replacing any earlier one. Start-up only: before
  // the first AddConsumer; the table is read without locks afterwards.
  void RegisterHandler(uint32_t msgID, CreateFunc create, HandleFunc handle);
  // The same for a handler whose effect must be durable before its message is finished.
  void RegisterDurableHandler(uint32_t msgID, CreateFunc create, DurableHandleFunc handle);

  // Subscribes to (topic, channel) through the lookup daemons, one handling thread for it. A bad
  // name or lookup address logs at panic level (throws com::log::PanicError). Logs
  // "add consumer t:<topic>, c:<channel>". Start-up task; never waits.
  void AddConsumer(const std::string& topic, const std::string& channel);

  // Handles one delivered message and says what becomes of it: finished, unless its identifier
  // has a durable handler that asked otherwise. A message that cannot be decoded or has no
  // handler is finished. Runs on a consumer's handling thread.
  Outcome Deliver(const Message& msg);
  // Deliver without the outcome; always succeeds. Runs on a consumer's handling thread.
  Err HandleMessage(const Message& msg);

  // Stops the consumers, giving messages that wait for a durable write until `deadline`. Any task
  // but a consumer's.
  void StopConsumers(std::chrono::steady_clock::time_point deadline);

  // Puts one packet for `topic` into the producer's outbox and returns; the producer writes it
  // when it can. An error only when nothing was queued: the body did not encode, the topic name
  // is invalid, the packet is larger than the outbox, or the session stopped. What becomes of a
  // queued packet (confirmed, or dropped with a warning "send msg <id> to <topic> dropped (<cause>)"
  // and counted) is decided later, by the daemon's answer, the outbox bound and opt.policy (see
  // producer.h). Any task; never waits.
  Err Send(std::string_view topic, uint32_t msgId, const google::protobuf::Message* msgData, uint32_t senderId,
           SendOptions opt = {});

  // Waits until every packet sent before the call is confirmed by the daemon or dropped, at most
  // `timeout`. True when all of them were confirmed (a drop an earlier Flush returned false for
  // aside). Any task but the producer's; waits.
  bool Flush(std::chrono::milliseconds timeout);

  // Stops the producer without waiting for the outbox (what is unconfirmed is dropped and
  // counted); consumers go on. Any task; waits for the producer's thread to end.
  void Stop();

  // When the daemon last confirmed a packet with identifier `id` sent by this session;
  // time_point{} when never. Any task; never waits.
  std::chrono::steady_clock::time_point LastConfirmed(uint16_t id) const;

  // Consumers made so far (for diagnostics and tests). Any task.
  std::vector<std::pair<std::string, std::string>> Subscriptions() const;
  // Daemons connected and subscribed, summed over the consumers. Any task.
  size_t ConnectedDaemons() const;

  const Config& Cfg() const { return cfg; }

  HandlerTable handlers;
  std::unique_ptr<Producer> producer;
  Config cfg;
  std::vector<std::string> lookupAddrs;

 private:
  void addProducer(const std::string& nsqdAddr);

  // Counts and logs what becomes of each sent packet; the destructor stops the producer before
  // this goes.
  std::unique_ptr<Producer::Listener> sendOutcome_;
  mutable std::mutex consumersMu_;
  std::vector<std::unique_ptr<Consumer>> consumers_;
};

// The session's configuration: the client defaults with a 5 s lookup poll interval.
Config SessionConfig();

// NewNsqSession(nsqdAddr, lookupAddrs) with SessionConfig().
std::unique_ptr<NsqSession> NewNsqSession(std::string nsqdAddr, std::vector<std::string> lookupAddrs);

}  // namespace com::mq
