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

namespace game::network {

// The process-wide bus session; made by Init, lives as long as the process.
extern com::mq::NsqSession* sesSer;

// sesSer for tasks that may run before Init has made it (the diagnostics pages): nullptr until then,
// and the whole session once it is not. Any task.
com::mq::NsqSession* BusSessionIfMade();

// Makes sesSer from Setup.NSQ and Setup.NSQLookup (a malformed address logs at panic level).
// Start-up task, before any registration; never waits.
void Init();

// Registers a bus handler on sesSer. Start-up task, after Init and before StartSerNet.
void RegisterSrvHandle(uint32_t msgID, com::mq::CreateFunc cf, com::mq::HandleFunc df);

// Typed form: the body is decoded into a new M and handed over as a shared_ptr<M>.
template <class M>
void RegisterSrvHandle(uint32_t msgID, std::function<void(std::shared_ptr<M> msg, uint16_t serId)> df) {
  RegisterSrvHandle(
      msgID, [] { return std::make_shared<M>(); },
      [df = std::move(df)](std::shared_ptr<google::protobuf::Message> m, uint16_t serId) {
        df(std::static_pointer_cast<M>(std::move(m)), serId);
      });
}

// Registers a handler whose effect must be durable before its message is finished (see
// com::mq::Outcome). Start-up task, after Init and before StartSerNet.
void RegisterDurableSrvHandle(uint32_t msgID, com::mq::CreateFunc cf, com::mq::DurableHandleFunc df);

template <class M>
void RegisterDurableSrvHandle(
    uint32_t msgID,
    std::function<com::mq::Outcome(std::shared_ptr<M> msg, uint16_t serId, const com::mq::Delivery& d)> df) {
  RegisterDurableSrvHandle(
      msgID, [] { return std::make_shared<M>(); },
      [df = std::move(df)](std::shared_ptr<google::protobuf::Message> m, uint16_t serId, const com::mq::Delivery& d) {
        return df(std::static_pointer_cast<M>(std::move(m)), serId, d);
      });
}

// The (topic, channel) pairs of server `id`: ("game<id>", "gm"), ("broadcast", "gm<id>"),
// ("gameAll", "gm<id>"). Any task; never waits.
std::vector<std::pair<std::string, std::string>> SerTopics(uint32_t id);

// Subscribes sesSer to SerTopics(Setup.ID), in that order; a failure logs at panic level.
// Start-up task; never waits.
void StartSerNet();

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
void SendToCt(uint32_t msgId, const google::protobuf::Message* msgData = nullptr,
              com::mq::SendPolicy policy = com::mq::SendPolicy::ResendOnReconnect);  // "center"
void SendToAcc(uint32_t msgId, const google::protobuf::Message* msgData = nullptr,
               com::mq::SendPolicy policy = com::mq::SendPolicy::ResendOnReconnect);  // "account"
void SendToFc(uint32_t msgId, const google::protobuf::Message* msgData = nullptr,
              com::mq::SendPolicy policy = com::mq::SendPolicy::DropIfUnconfirmed);  // "fcenter"
void Broadcast(uint32_t msgId, const google::protobuf::Message* msgData = nullptr,
               com::mq::SendPolicy policy = com::mq::SendPolicy::ResendOnReconnect);  // "broadcast"
void SendToManage(uint32_t msgId, const google::protobuf::Message* msgData = nullptr,
                  com::mq::SendPolicy policy = com::mq::SendPolicy::ResendOnReconnect);  // "manage"

inline void SendToCt(uint32_t msgId, const google::protobuf::Message& msgData) { SendToCt(msgId, &msgData); }
inline void SendToAcc(uint32_t msgId, const google::protobuf::Message& msgData) { SendToAcc(msgId, &msgData); }
inline void SendToFc(uint32_t msgId, const google::protobuf::Message& msgData) { SendToFc(msgId, &msgData); }
inline void Broadcast(uint32_t msgId, const google::protobuf::Message& msgData) { Broadcast(msgId, &msgData); }
inline void SendToManage(uint32_t msgId, const google::protobuf::Message& msgData) { SendToManage(msgId, &msgData); }

// Waits until every packet sent so far is confirmed by the daemon or dropped, at most `deadline`
// (the stop path calls it before the process ends). True when all were confirmed. Any task but the
// producer's; waits.
bool FlushSends(std::chrono::milliseconds deadline);

}  // namespace game::network
