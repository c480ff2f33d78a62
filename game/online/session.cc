#include "game/online/session.h"

#include <exception>
#include <iterator>
#include <string>
#include <utility>

#include "com/log/log.h"
#include "com/util/owner.h"
#include "game/online/registry.h"
#include "game/online/role.h"
#include "pb/msg_id_ser2cli.pb.h"
#include "pb/registry.h"

namespace game::online {

namespace {
void appendNumber(std::string& out, uint32_t n) {
  const fmt::format_int text(n);
  out.append(text.data(), text.size());
}
}  // namespace

Session::Session(uint32_t id, SessionStream* stream) : ID(id), Stream(stream), rnd_(id * 2654435761u | 1u) {}

void Session::Send(uint32_t msgID, const google::protobuf::Message* msg) {
  pb::SrvMsg env;
  env.set_id(msgID);
  if (msg != nullptr && !msg->SerializeToString(env.mutable_msg())) {
    const char* why =
        msg->ByteSizeLong() > static_cast<size_t>(INT32_MAX) ? "message larger than 2 GiB" : "message not initialized";
    com::log::Warnf("{} marshal err {} when send:{}", ID, why, pb::TextOf(*msg));
    return;
  }
  // The traced line "send [<id>]<name> to <session> data:<text>" is built while the encoding is at
  // hand: the message's text, the bulk of the line, is read from it. The buffer is the thread's
  // own, reused line after line (the log copies what it is given).
  const bool trace = com::log::Enabled(com::log::Level::Trace);
  thread_local std::string line;
  if (trace) {
    com::log::ReuseLineBuffer(line);
    line.append("send [");
    appendNumber(line, msgID);
    line.push_back(']');
    line.append(pb::S2CName(msgID));
    line.append(" to ");
    appendNumber(line, ID);
    line.append(" data:");
    if (msg != nullptr) pb::AppendTextOf(line, *msg, env.msg());
  }
  bool full = false;
  bool early = false;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (!died_) {
      if (!loopMade_) {
        early = true;
      } else if (!sendQueue_.push(std::move(env))) {
        full = true;
      } else {
        wake = unparkLocked();
      }
    }
  }
  // Before the loop has made its queues nothing is full: saying so would send an operator after a
  // slow player who does not exist. Nothing a player needs is sent that early.
  if (full) com::log::Warnf("Send chan is full {}", ID);
  if (early) com::log::Debugf("send to {} before its loop started: dropped", ID);
  if (trace) com::log::Write(com::log::Level::Trace, line);
  if (wake) Stream->Wake();
}

void Session::AskGatewayToKick() { Send(pb::Gm2GtKickRole); }

bool Session::PostEvent(Event e) {
  bool full = false;
  bool early = false;
  bool wake = false;
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    if (!died_) {
      if (!loopMade_) {
        early = true;  // e.g. the one-second tick reaching a stream accepted a moment ago
      } else if (!events_.push(std::move(e))) {
        full = true;
      } else {
        taken = true;
        wake = unparkLocked();
      }
    }
  }
  if (full) com::log::Warnf("post evt to {} fail evt chan is full", ID);
  if (early) com::log::Debugf("event for {} before its loop started: dropped", ID);
  if (wake) Stream->Wake();
  return taken;
}

QueueDepths Session::QueueLengths() const {
  std::lock_guard lock(mu_);
  return QueueDepths{sendQueue_.size(), events_.size()};
}

void Session::OnClose() {
  ASSERT_ON_TASK(this, "the session's loop");
  if (onCloseDone_) return;
  onCloseDone_ = true;
  std::exception_ptr failure;
  if (Role) {
    // The disconnect operations unbind the role, which resets Role: keep the role alive meanwhile.
    std::shared_ptr<online::Role> role = Role;
    try {
      role->onDisconnect();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  unregisterSession(ID);
  countSessionClosed();
  com::log::Infof("{} closed", ID);
  if (failure) std::rethrow_exception(failure);
}

void Session::MakeRecvQueue(size_t cacheSize) {
  std::lock_guard lock(mu_);
  recvQueue_ = Ring<pb::SrvMsg>(cacheSize);
  recvMade_ = true;
}

bool Session::PutRecv(pb::SrvMsg&& msg) {
  bool wake = false;
  bool again = false;
  {
    std::lock_guard lock(mu_);
    if (died_ || !recvMade_ || recvClosed_) return false;
    if (!recvQueue_.push(std::move(msg))) {
      // The receiving side reads only while there is room, so this is a misuse; keep the envelope
      // from being lost silently by refusing to read on.
      recvWaiting_ = true;
      return false;
    }
    again = !recvQueue_.full();
    recvWaiting_ = !again;
    wake = unparkLocked();
  }
  if (wake) Stream->Wake();
  return again;
}

void Session::CloseRecv() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (died_ || recvClosed_) return;
    recvClosed_ = true;
    recvWaiting_ = false;
    wake = unparkLocked();
  }
  if (wake) Stream->Wake();
}

bool Session::MakeLoopQueues(size_t sendQueueSize, size_t eventQueueSize) {
  std::lock_guard lock(mu_);
  sendQueue_ = Ring<pb::SrvMsg>(sendQueueSize);
  events_ = Ring<Event>(eventQueueSize);
  loopMade_ = true;
  if (readyLocked()) return true;
  parked_ = true;
  return false;
}

bool Session::unparkLocked() {
  if (!parked_) return false;
  parked_ = false;
  return true;
}

bool Session::readyLocked() const {
  return EndLoopAfterItem || !recvQueue_.empty() || (recvMade_ && recvClosed_) || !sendQueue_.empty() ||
         !events_.empty();
}

Session::Item Session::Next(pb::SrvMsg* writeBuf) {
  ASSERT_ON_TASK(this, "the session's loop");
  Item it;
  std::lock_guard lock(mu_);
  if (died_) return it;
  if (EndLoopAfterItem) {
    it.kind = Item::Closing;
    return it;
  }
  // A closed receive queue is ready too: it ends the loop once its envelopes are taken.
  const bool recvReady = !recvQueue_.empty() || (recvMade_ && recvClosed_);
  const bool sendReady = !sendQueue_.empty();
  const bool evtReady = !events_.empty();
  const int ready = int(recvReady) + int(sendReady) + int(evtReady);
  if (ready == 0) {
    parked_ = true;
    return it;
  }
  // xorshift32: cheap, and enough to keep one busy queue from starving the others.
  rnd_ ^= rnd_ << 13;
  rnd_ ^= rnd_ >> 17;
  rnd_ ^= rnd_ << 5;
  int pick = static_cast<int>(rnd_ % static_cast<uint32_t>(ready));
  if (recvReady && pick-- == 0) {
    if (recvQueue_.empty()) {
      it.kind = Item::RecvClosed;
      return it;
    }
    it.kind = Item::Recv;
    it.msg = recvQueue_.pop();
    if (recvWaiting_) {
      recvWaiting_ = false;
      it.resumeRead = true;
    }
    return it;
  }
  if (sendReady && pick-- == 0) {
    it.kind = Item::Send;
    *writeBuf = sendQueue_.pop();
    it.moreToSend = !sendQueue_.empty();
    return it;
  }
  it.kind = Item::Event;
  it.evt = events_.pop();
  return it;
}

bool Session::CloseLoopQueues() {
  ASSERT_ON_TASK(this, "the session's loop");
  std::lock_guard lock(mu_);
  died_ = true;
  parked_ = false;
  sendQueue_.clear();
  events_.clear();
  recvQueue_.clear();
  bool waiting = recvWaiting_;
  recvWaiting_ = false;
  return waiting;
}

}  // namespace game::online
