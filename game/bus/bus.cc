/*
 * Keeps one NSQ session for the process and routes this server's traffic through it. Start-up runs
 * MakeSession, then the handler registrations, then Subscribe; the later steps use `session`
 * unchecked and need it to exist. Outgoing packets pass through send(), which adds Setup.ID and
 * returns an error text on failure; the public senders add only a topic and a log line.
 */
#include "game/bus/bus.h"

#include <atomic>

#include "com/log/log.h"
#include "game/setup/setup.h"

namespace game::bus {

com::mq::NsqSession* session = nullptr;

namespace {
// `session`, published once it is whole.
std::atomic<com::mq::NsqSession*> madeSession{nullptr};
}  // namespace

void MakeSession() {
  auto& s = game::setup::Setup;
  // Deliberately never freed: consumers run until the process ends.
  session = com::mq::NewNsqSession(s.NSQ, s.NSQLookup).release();
  // Stored last, with release order: a task whose acquire load in SessionIfMade sees the pointer
  // also sees the finished session behind it.
  madeSession.store(session, std::memory_order_release);
}

com::mq::NsqSession* SessionIfMade() { return madeSession.load(std::memory_order_acquire); }

void RegisterHandler(uint32_t msgID, com::mq::CreateFunc create, com::mq::HandleFunc handle) {
  session->RegisterHandler(msgID, std::move(create), std::move(handle));
}

void RegisterDurableHandler(uint32_t msgID, com::mq::CreateFunc create, com::mq::DurableHandleFunc handle) {
  session->RegisterDurableHandler(msgID, std::move(create), std::move(handle));
}

std::vector<std::pair<std::string, std::string>> Subscriptions(uint32_t id) {
  std::string n = std::to_string(id);
  // NSQ splits a channel's messages among its consumers but copies a topic to each channel. The
  // shared topics therefore carry the ID in the channel, so each server gets its own copy.
  // RefuseDuplicateID takes the first pair, so the order matters.
  return {{"game" + n, "gm"}, {"broadcast", "gm" + n}, {"gameAll", "gm" + n}};
}

void Subscribe() {
  for (const auto& [topic, channel] : Subscriptions(game::setup::Setup.ID)) session->AddConsumer(topic, channel);
}

namespace {
com::mq::Err send(const char* topic, uint32_t msgId, const google::protobuf::Message* msgData,
                  com::mq::SendPolicy policy) {
  // A send before MakeSession becomes an error for the caller to log, not a null dereference.
  if (session == nullptr) return std::string("bus session not made");
  com::mq::SendOptions opt;
  opt.policy = policy;
  opt.key = msgId;
  return session->Send(topic, msgId, msgData, game::setup::Setup.ID, opt);
}
}  // namespace

void SendToCenter(uint32_t msgId, const google::protobuf::Message* msgData, com::mq::SendPolicy policy) {
  if (auto err = send("center", msgId, msgData, policy)) com::log::Warnf("send msg {} to ct err:{}", msgId, *err);
}

void SendToAccount(uint32_t msgId, const google::protobuf::Message* msgData, com::mq::SendPolicy policy) {
  if (auto err = send("account", msgId, msgData, policy)) com::log::Warnf("send msg {} to acc err:{}", msgId, *err);
}

void SendToFightCenter(uint32_t msgId, const google::protobuf::Message* msgData, com::mq::SendPolicy policy) {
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

// Without a session send() queues nothing, so there is nothing to wait for and the flush counts as
// done.
bool FlushSends(std::chrono::milliseconds timeout) { return session == nullptr || session->Flush(timeout); }

}  // namespace game::bus
