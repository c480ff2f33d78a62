// This server on the bus: the process-wide session, its three subscriptions and one send per
// destination server.
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "com/mq/session.h"

namespace game::bus {

// The process-wide bus session; made by MakeSession, lives as long as the process.
extern com::mq::NsqSession* session;

// `session` for tasks that may run before MakeSession has made it (the diagnostics pages): nullptr
// until then, and the whole session once it is not. Any task.
com::mq::NsqSession* SessionIfMade();

// Makes `session` from Setup.NSQ and Setup.NSQLookup (a malformed address logs at panic level).
// Start-up task, before any registration; never waits.
void MakeSession();

// Registers a bus handler on `session`. Start-up task, after MakeSession and before Subscribe.
void RegisterHandler(uint32_t msgID, com::mq::CreateFunc create, com::mq::HandleFunc handle);

// Typed form: the body is decoded into a new M and handed over as a shared_ptr<M>.
template <class M>
void RegisterHandler(uint32_t msgID, std::function<void(std::shared_ptr<M> msg, uint16_t senderId)> handle) {
  RegisterHandler(
      msgID, [] { return std::make_shared<M>(); },
      [handle = std::move(handle)](std::shared_ptr<google::protobuf::Message> m, uint16_t senderId) {
        handle(std::static_pointer_cast<M>(std::move(m)), senderId);
      });
}

// Registers a handler whose effect must be durable before its message is finished (see
// com::mq::Outcome). Start-up task, after MakeSession and before Subscribe.
void RegisterDurableHandler(uint32_t msgID, com::mq::CreateFunc create, com::mq::DurableHandleFunc handle);

template <class M>
void RegisterDurableHandler(
    uint32_t msgID,
    std::function<com::mq::Outcome(std::shared_ptr<M> msg, uint16_t senderId, const com::mq::Delivery& d)> handle) {
  RegisterDurableHandler(
      msgID, [] { return std::make_shared<M>(); },
      [handle = std::move(handle)](std::shared_ptr<google::protobuf::Message> m, uint16_t senderId,
                                   const com::mq::Delivery& d) {
        return handle(std::static_pointer_cast<M>(std::move(m)), senderId, d);
      });
}

// The (topic, channel) pairs of server `id`: ("game<id>", "gm"), ("broadcast", "gm<id>"),
// ("gameAll", "gm<id>"). Any task; never waits.
std::vector<std::pair<std::string, std::string>> Subscriptions(uint32_t id);

// Subscribes `session` to Subscriptions(Setup.ID), in that order; a failure logs at panic level.
// Start-up task; never waits.
void Subscribe();

// Each puts one packet (identifier, Setup.ID, body) into the bus producer's outbox for its
// destination's topic and returns at once; the producer writes it when it can (see
// com/mq/producer.h). A packet that cannot be queued (the body does not encode, the session is
// gone) is logged at warning level ("send msg <id> to ct err:..." and so on) and not retried; a
// queued packet that the daemon refuses, or that the full outbox drops, is logged at warning level
// by the session ("send msg <id> to <topic> dropped (<cause>): ...") and counted. No body: pass
// nothing or nullptr. Any task; never waits.
//
// `policy` says what happens to a packet that was written but not yet confirmed when the
// connection broke. The defaults, per destination:
//   center   ResendOnReconnect  login and offline notices: a repeat is harmless to the center
//   account  ResendOnReconnect  role clear notices: a repeat is harmless
//   fcenter  DropIfUnconfirmed  a battle creation sent twice would make a second battle, so an
//                               unconfirmed one is dropped with a warning and counted
//   broadcast ResendOnReconnect the heartbeat passes LatestOnly: only its newest copy ever waits
//   manage   ResendOnReconnect  configuration requests and role data: a repeat is harmless
// LatestOnly packets are keyed by their identifier: a newer packet of the same identifier to the
// same destination replaces one still waiting.
void SendToCenter(uint32_t msgId, const google::protobuf::Message* msgData = nullptr,
                  com::mq::SendPolicy policy = com::mq::SendPolicy::ResendOnReconnect);  // "center"
void SendToAccount(uint32_t msgId, const google::protobuf::Message* msgData = nullptr,
                   com::mq::SendPolicy policy = com::mq::SendPolicy::ResendOnReconnect);  // "account"
void SendToFightCenter(uint32_t msgId, const google::protobuf::Message* msgData = nullptr,
                       com::mq::SendPolicy policy = com::mq::SendPolicy::DropIfUnconfirmed);  // "fcenter"
void Broadcast(uint32_t msgId, const google::protobuf::Message* msgData = nullptr,
               com::mq::SendPolicy policy = com::mq::SendPolicy::ResendOnReconnect);  // "broadcast"
void SendToManage(uint32_t msgId, const google::protobuf::Message* msgData = nullptr,
                  com::mq::SendPolicy policy = com::mq::SendPolicy::ResendOnReconnect);  // "manage"

inline void SendToCenter(uint32_t msgId, const google::protobuf::Message& msgData) { SendToCenter(msgId, &msgData); }
inline void SendToAccount(uint32_t msgId, const google::protobuf::Message& msgData) { SendToAccount(msgId, &msgData); }
inline void SendToFightCenter(uint32_t msgId, const google::protobuf::Message& msgData) {
  SendToFightCenter(msgId, &msgData);
}
inline void Broadcast(uint32_t msgId, const google::protobuf::Message& msgData) { Broadcast(msgId, &msgData); }
inline void SendToManage(uint32_t msgId, const google::protobuf::Message& msgData) { SendToManage(msgId, &msgData); }

// Waits until every packet sent so far is confirmed by the daemon or dropped, at most `timeout`
// (the stop path calls it before the process ends). True when all were confirmed. Any task but the
// producer's; waits.
bool FlushSends(std::chrono::milliseconds timeout);

}  // namespace game::bus
