// In-process events: how other tasks reach a role. An event is queued on a session and handled
// later on that session's loop through the event table.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "com/util/completion.h"

namespace game::online {

class Role;

// Something that must reach the database with a role's next save, and that someone may wait for:
// - a bus message applied to the role (BusMsgId set): its ID is recorded in the same transaction,
//   and the consumer that received it finishes it towards the bus only once Durable() was called;
// - a stored event delivered from offline_op (StoredOpUid set): its row is deleted in the same
//   transaction, so the event is gone from the store exactly when its effect is saved.
// A grant released without Durable() (its event dropped, its write failed) reports failure, so
// the bus delivers the message again; a stored event's row simply stays. Any task.
class Grant {
 public:
  Grant(std::string busMsgId, std::shared_ptr<com::util::Completion> done)
      : BusMsgId(std::move(busMsgId)), done_(std::move(done)) {}
  static std::shared_ptr<Grant> ForStoredOp(std::string uid) {
    auto g = std::make_shared<Grant>(std::string(), nullptr);
    g->StoredOpUid = std::move(uid);
    return g;
  }
  ~Grant() { Failed(); }
  Grant(const Grant&) = delete;
  Grant& operator=(const Grant&) = delete;

  const std::string BusMsgId;  // the daemon's 16-character message ID; empty for a stored event
  std::string StoredOpUid;     // the offline_op row the event came from; empty for a bus message

  void Durable() {
    if (done_) done_->Set(true);
  }
  void Failed() {
    if (done_) done_->Set(false);
  }

 private:
  std::shared_ptr<com::util::Completion> done_;
};

// Event types; the index into the event table.
enum GameEvent : int32_t {
  GEInit = 0,           // nobody posts it; no handler
  LoadRoleData = 1,     // role manager: a loaded role for the session (role set)
  ReConn = 2,           // role manager: reconnection, with the cached role or none
  KickOut = 3,          // drop the player
  RoleReLogin = 4,      // role manager: the account logged in elsewhere (MsgReLogin)
  SecondTick = 5,       // heartbeat task: the one-second tick, to every session
  GMOrder = 6,          // GM order for the bound role (MsgGMTask)
  BattleCreateAck = 7,  // handled by doing nothing
  BattleFinish = 8,     // battle result for the bound role (MsgBattleFinishData)
};

// One event, passed by value. Data is handed over, not copied: the poster must not change it after
// posting.
struct Event {
  Event() = default;
  Event(GameEvent type, std::shared_ptr<const google::protobuf::Message> data, std::shared_ptr<Role> r = nullptr,
        std::shared_ptr<Grant> g = nullptr)
      : Type(type), Data(std::move(data)), role(std::move(r)), grant(std::move(g)) {}

  GameEvent Type = GEInit;
  std::shared_ptr<const google::protobuf::Message> Data;
  std::shared_ptr<Role> role;    // a role handed over with the event; not the session's bound role
  std::shared_ptr<Grant> grant;  // set when the event carries a bus message that must become durable
};

// Posts to the session registered under `sessionId`. True when such a session is registered, whether or
// not its queue took the event (a full queue drops it with a warning). Any task; never waits.
bool PostToSession(uint32_t sessionId, Event evt);

// Posts to the session the role `roleGuid` is bound to. When the role has no binding or that session
// has gone, or when that session's queue cannot take it, the event goes to the offline-operation
// manager instead (see SetOfflineEventPoster), to be delivered at the role's next login. Any task;
// never waits.
void PostToRole(uint32_t roleGuid, Event evt);

// Hands the event straight to the offline-operation manager, for the role's next login. Any task;
// never waits.
void PostOfflineEvent(Event evt, uint32_t roleGuid);

// Posts to every registered session; a full queue drops the event for that session only. Sessions
// registered or removed meanwhile may or may not get it. Any task; never waits.
void PostToAllSessions(const Event& evt);

// The offline-operation manager's entry point for events no session took (a request of kind Add
// with the event and the guid); never waits.
using OfflineEventPoster = std::function<void(Event evt, uint32_t roleGuid)>;

// Installs the offline hand-over. Start-up only, before anything posts; nullptr restores the
// default, which logs the event at warning level and drops it.
void SetOfflineEventPoster(OfflineEventPoster poster);

}  // namespace game::online
