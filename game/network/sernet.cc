/*
 * Connects this server to the message bus through one process-wide session. Init makes the session
 * from Setup, handlers are then registered on it, and StartSerNet subscribes last, so that no
 * message arrives before its handler is in place. Registration and subscription use the session
 * without a null check and depend on that order. The send functions share one helper and turn its
 * error into a warning, so their callers never see a failure.
 */
#include "game/network/sernet.h"

#include <atomic>

#include "com/log/log.h"
#include "game/setup/setup.h"

namespace game::network {

com::mq::NsqSession* sesSer = nullptr;

namespace {
// sesSer, published once it is whole.
std::atomic<com::mq::NsqSession*> madeSession{nullptr};
}  // namespace

void Init() {
  auto& s = game::setup::Setup;
  // Deliberately never freed: consumers run until the process ends.
  sesSer = com::mq::NewNsqSession(s.NSQ, s.NSQLookup).release();
  // This release store pairs with the acquire load in BusSessionIfMade: a task that sees the
  // pointer also sees the fully built session.
  madeSession.store(sesSer, std::memory_order_release);
}

com::mq::NsqSession* BusSessionIfMade() { return madeSession.load(std::memory_order_acquire); }

void RegisterSrvHandle(uint32_t msgID, com::mq::CreateFunc cf, com::mq::HandleFunc df) {
  sesSer->RegisterMsgHandle(msgID, std::move(cf), std::move(df));
}

void RegisterDurableSrvHandle(uint32_t msgID, com::mq::CreateFunc cf, com::mq::DurableHandleFunc df) {
  sesSer->RegisterDurableMsgHandle(msgID, std::move(cf), std::move(df));
}

std::vector<std::pair<std::string, std::string>> SerTopics(uint32_t id) {
  std::string n = std::to_string(id);
  // On NSQ each channel of a topic gets its own copy of a message. The channel named after the
  // server therefore gives every server its copy of the shared topics, while game<id> already
  // belongs to one server and can use a fixed name.
  return {{"game" + n, "gm"}, {"broadcast", "gm" + n}, {"gameAll", "gm" + n}};
}

void StartSerNet() {
  for (const auto& [topic, chl] : SerTopics(game::setup::Setup.ID)) sesSer->AddConsumer(topic, chl);
}

namespace {
com::mq::Err send(const char* topic, uint32_t msgId, const google::protobuf::Message* msgData,
                  com::mq::SendPolicy policy) {
  // Before Init a send ends as a logged warning instead of a null dereference.
  if (sesSer == nullptr) return std::string("bus session not made");
  com::mq::SendOptions opt;
  opt.policy = policy;
  opt.key = msgId;
  return sesSer->Send(topic, msgId, msgData, game::setup::Setup.ID, opt);
}
}  // namespace

void SendToCt(uint32_t msgId, const google::protobuf::Message* msgData, com::mq::SendPolicy policy) {
  if (auto err = send("center", msgId, msgData, policy)) com::log::Warnf("send msg {} to ct err:{}", msgId, *err);
}

void SendToAcc(uint32_t msgId, const google::protobuf::Message* msgData, com::mq::SendPolicy policy) {
  if (auto err = send("account", msgId, msgData, policy)) com::log::Warnf("send msg {} to acc err:{}", msgId, *err);
}

void SendToFc(uint32_t msgId, const google::protobuf::Message* msgData, com::mq::SendPolicy policy) {
  if (auto err = send("fcenter", msgId, msgData, policy)) com::log::Warnf("send msg {} to fight err:{}", msgId, *err);
}

void Broadcast(uint32_t msgId, const google::protobuf::Message* msgData, com::mq::SendPolicy policy) {
  if (auto err = send("broadcast", msgId, msgData, policy)) {
    com::log::Warnf("send msg {} broadcast err:{}", msgId, *err);
  }
}

void SendToManage(uint32_t msgId, const google::protobuf::Message* msgData, com::mq::SendPolicy policy) {
  if (auto err = send("manage", msgId, msgData, policy)) {
    com::log::Warnf("send msg {} to manage err:{}", msgId, *err);
  }
}

// Without a session nothing can have been queued, so that counts as flushed.
bool FlushSends(std::chrono::milliseconds deadline) { return sesSer == nullptr || sesSer->Flush(deadline); }

}  // namespace game::network
