// Publishes to one NSQ daemon through a bounded outbox.
//
// Publish never waits: it puts the message into the outbox and returns. The producer's own io
// thread connects (and reconnects with back-off), writes what waits as pipelined PUBs, several in
// flight at once, and matches the daemon's answers in order. What happens to a message is decided
// by the daemon's answer or by the outbox:
//
//   confirmed     the daemon answered OK
//   refused       the daemon answered with an error frame (E_...): dropped, never retried
//   full          the outbox was at its bound when a newer message came: the OLDEST waiting
//                 (not yet written) message is dropped to make room, so the newest always gets in
//                 and what waits stays in order
//   superseded    a LatestOnly message replaced by a newer one of the same key
//   unconfirmed   a DropIfUnconfirmed message that was written but not answered when the
//                 connection broke (the daemon may or may not have taken it)
//   stopped       still waiting when the producer stopped
//
// Messages that were never written are never lost by a broken connection: they wait for the next
// one, in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "com/mq/config.h"
#include "com/util/error.h"

namespace com::mq {

using Err = com::util::Err;

// What to do with a message that was written but not yet confirmed when the connection broke.
enum class SendPolicy : uint8_t {
  // Written again on the next connection, ahead of anything newer. For messages that are
  // harmless when the receiver gets them twice.
  ResendOnReconnect,
  // Dropped (cause "unconfirmed"), so the receiver never gets it twice; it may get it once or not
  // at all.
  DropIfUnconfirmed,
  // At most one message per (topic, key) waits: a newer one drops the older one still waiting
  // (cause "superseded"). Written-but-unconfirmed ones are written again unless a newer one of
  // the key waits. For periodic state where only the latest matters.
  LatestOnly,
};

struct SendOptions {
  SendPolicy policy = SendPolicy::ResendOnReconnect;
  uint32_t key = 0;  // LatestOnly only
  uint16_t tag = 0;  // handed back to the listener (the bus packet identifier, for counting)
};

enum class DropCause : uint8_t { Full, Refused, Unconfirmed, Superseded, Stopped };
inline constexpr int kDropCauses = 5;
// "full", "refused", "unconfirmed", "superseded", "stopped".
std::string_view DropCauseName(DropCause c);

class Producer {
 public:
  // Told about each message's end. Called on the producer's io thread, except Full and
  // Superseded, which are called on the task that published the newer message (outside the
  // producer's lock). Must not call back into the producer and must not wait.
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void onConfirmed(uint16_t tag) = 0;
    virtual void onDropped(uint16_t tag, std::string_view topic, DropCause cause, std::string_view why) = 0;
  };

  struct Stats {
    uint64_t published = 0;  // accepted by Publish
    uint64_t confirmed = 0;
    uint64_t dropped[kDropCauses] = {};
    uint64_t reconnects = 0;
    size_t depth = 0;        // waiting plus written-but-unconfirmed
    bool connected = false;  // a connection is ready to take publishes
  };

  // Makes the producer; connects on the first publish. Throws std::invalid_argument when `addr`
  // is not "host:port". `listener` may be null and must outlive the producer. Any task; never
  // waits.
  Producer(std::string addr, const Config& cfg, Listener* listener = nullptr);
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Queues one message. An error only for an invalid topic name, a message larger than the
  // outbox, or a stopped producer: nothing was queued then. Any task; never waits.
  Err Publish(std::string_view topic, std::string body, SendOptions opt = {});

  // Waits until every message published before the call is confirmed or dropped, or until
  // `timeout` passes. True when all of them were confirmed, drops that an earlier Flush already
  // returned false for aside (a drop before the call counts as much as one during it). Any task but
  // the io thread.
  bool Flush(std::chrono::milliseconds timeout);

  // Flushes for at most `timeout`, then closes the connection; whatever is still unconfirmed is
  // dropped (cause "stopped") and later publishes fail. True when nothing was dropped that way and
  // the flush lost nothing. Any task but the io thread; waits for the io thread to end.
  bool Stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  // Any task; never waits long.
  Stats GetStats() const;

  const std::string& Addr() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace com::mq
