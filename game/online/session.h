// The server's side of one gateway stream (one player connection): its queues, its end signal and
// the role bound to it.
//
// A session's handling loop is run by the stream server. Other tasks reach the player only through
// Send (outgoing envelopes) and PostEvent (events); both never wait and drop with a warning when the
// queue is full. The loop takes one item at a time with Next and, when nothing is ready, parks; the
// next item to arrive wakes it through the stream's Wake.
//
// The loop is a task of its own that moves between threads: whoever runs a stretch of it (a pool
// worker, a stream callback) enters it with com::util::TaskScope(session), and the functions marked
// "Session's loop" check that (debug and sanitizer builds).
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "game/online/events.h"
#include "game/online/registry.h"
#include "game/online/ring.h"
#include "pb/service.pb.h"

namespace game::online {

class Role;

// What a session needs of its gateway stream; the stream server implements it.
class SessionStream {
 public:
  // The session's loop was parked and an item arrived: schedule the loop. Called at most once per
  // parking, never after the loop has ended. Any task; never waits.
  virtual void Wake() = 0;

 protected:
  ~SessionStream() = default;
};

class Session {
 public:
  // One step of the handling loop.
  struct Item {
    enum Kind {
      None,        // nothing ready: the loop is parked now
      Recv,        // a received envelope in `msg`
      RecvClosed,  // the receiving side has ended and every received envelope was taken
      Send,        // an outgoing envelope, moved into the caller's write buffer
      Event,       // an event in `evt`
      Closing,     // EndLoopAfterItem was set by a handler
    };
    Kind kind = None;
    pb::SrvMsg msg;
    online::Event evt;
    bool resumeRead = false;  // Recv: the receiving side waited for room and may read again now
    bool moreToSend = false;  // Send: another envelope is queued behind this one
  };

  // Made by NewSession only.
  Session(uint32_t id, SessionStream* stream);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const uint32_t ID;                   // unique for the life of the process
  SessionStream* const Stream;         // the gateway stream; valid until the loop has ended
  bool EndLoopAfterItem = false;       // set by a handler to end the loop after its item. Session's loop.
  std::shared_ptr<online::Role> Role;  // the bound role, or none. Session's loop.

  // The session's name in log lines: its ID in decimal. Any task.
  std::string Desc() const { return std::to_string(ID); }

  // Queues one envelope (identifier `msgID`, `msg` encoded; empty body without `msg`) for the
  // player. A full queue, or one the loop has not made yet, drops it with "Send chan is full <ID>";
  // after the loop has ended it is dropped silently. Any task; never waits.
  void Send(uint32_t msgID, const google::protobuf::Message* msg = nullptr);
  void Send(uint32_t msgID, const google::protobuf::Message& msg) { Send(msgID, &msg); }

  // Asks the gateway to drop the player (Gm2GtKickRole, empty body). The stream ends when the
  // gateway closes it. Any task; never waits.
  void AskGatewayToKick();

  // Queues one event for the loop; true when the queue took it. A full queue, or one the loop has
  // not made yet, drops it with "post evt to <ID> fail evt chan is full"; after the loop has ended
  // it is dropped silently. Any task; never waits.
  bool PostEvent(Event e);

  // What waits in the send and event queues now. Any task; takes the session's lock.
  QueueDepths QueueLengths() const;

  // First end-of-loop step, once: the bound role's disconnect operations run (while the session is
  // still registered), then the session leaves the registry and the count, and "<ID> closed" is
  // logged. If a disconnect operation throws, the session still leaves the registry and the
  // exception is rethrown afterwards. Session's loop.
  void OnClose();

  // ---- The stream server's side.

  // Makes the receive queue with room for `cacheSize` envelopes. Once, before the first PutRecv.
  void MakeRecvQueue(size_t cacheSize);
  // Hands one received envelope to the loop. True when the receiving side may read again at once;
  // false when it must wait (the queue is full: the Recv item that makes room carries resumeRead)
  // or the session has ended. Receiving side.
  bool PutRecv(pb::SrvMsg&& msg);
  // The receiving side has ended. Receiving side.
  void CloseRecv();

  // Makes the send and event queues and parks the loop (it runs when the first item arrives).
  // Returns true when items are already waiting: the caller then runs the loop itself. Once.
  bool MakeLoopQueues(size_t sendQueueSize, size_t eventQueueSize);

  // Takes the next item, choosing at random among the ready queues; EndLoopAfterItem first. Send items go
  // into `*writeBuf`. None parks the loop. Session's loop.
  Item Next(pb::SrvMsg* writeBuf);

  // End-of-loop steps 2 and 3: closes the send and event queues (what they hold is dropped) and
  // the end signal, after which received envelopes are refused. True when the receiving side was
  // waiting for room (it ends now). Session's loop, once.
  bool CloseLoopQueues();

 private:
  // Under mu_: a put found the loop parked; the caller wakes it after unlocking.
  bool unparkLocked();
  bool readyLocked() const;

  mutable std::mutex mu_;
  Ring<pb::SrvMsg> recvQueue_;
  Ring<pb::SrvMsg> sendQueue_;
  Ring<Event> events_;
  bool recvMade_ = false;
  bool recvClosed_ = false;
  bool recvWaiting_ = false;  // the receiving side waits for room in recvQueue_
  bool loopMade_ = false;     // sendQueue_ and events_ exist
  bool died_ = false;         // the loop has ended
  bool parked_ = false;       // the loop waits for an item
  bool onCloseDone_ = false;  // Session's loop
  uint32_t rnd_;              // the loop's choice among ready queues
};

}  // namespace game::online
