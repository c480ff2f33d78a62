// A stand-in fight center for development and tests: it takes battle creations from the game
// servers over the bus, answers them at once and reports a result for every role a moment later,
// as a fight center with its fight servers would.
//
//   Gm2FcBattleCreateReq (3502) from server S -> Fc2GmBattleCreateAck (5002) on "game<S>": the start
//                                                record with a fresh BattleGuid, roles as sent
//   then, after finishAfter, for each role    -> Fc2GmBattleFinish (5004) on "game<role's ServerID>"
//                                                (Guid = the role's guid, the battle's ID and guid,
//                                                the winner and the configured items)
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "com/mq/session.h"
#include "com/util/error.h"
#include "pb/msg.pb.h"
#include "pb/msg_fight.pb.h"

namespace tools::fight {

struct Options {
  std::string nsqd = "127.0.0.1:4150";                  // publishes here
  std::vector<std::string> lookupds{"127.0.0.1:4161"};  // finds the "fcenter" topic through these
  std::string channel = "fcenter";
  uint32_t id = 0;                              // the sender ID of its packets
  std::chrono::milliseconds finishAfter{1000};  // from the acknowledgement to the results
  std::optional<uint32_t> winner;               // none: every role is told it won (Winner = its guid)
  std::vector<pb::CPriceItem> items;            // listed in every result
};

// Reads a reward list such as "Good:12:5,Hero:101:1" (type by name or number, item ID, count) into
// `out`; an empty text is no items. The error names the entry that does not read. Any task.
com::util::Err ParseItems(std::string_view text, std::vector<pb::CPriceItem>& out);

// Reads a delay: "250ms", "2s", "1.5s" or a bare number of seconds ("1", "0.2"). Any task.
com::util::Err ParseDelay(std::string_view text, std::chrono::milliseconds& out);

class Fight {
 public:
  // Makes the bus session (producer only) and starts the task that sends results. Any task.
  explicit Fight(Options o);
  // Stops the consumer and the result task; results not yet due are dropped (and counted in the log).
  ~Fight();
  Fight(const Fight&) = delete;
  Fight& operator=(const Fight&) = delete;

  // Subscribes to the "fcenter" topic and answers battle creations from then on. Once.
  void Start();

  // Answers one battle creation from server `serverId`: the acknowledgement now, the results
  // later. What the bus handler does; tests may call it directly. Any task; waits for the publish.
  void OnCreate(const pb::MsgBattleStartData& req, uint16_t serverId);

  // Battles created and results sent so far. Any task.
  uint64_t Created() const;
  uint64_t Finished() const;

 private:
  using Clock = std::chrono::steady_clock;
  void runResults(std::stop_token stop);
  void sendResults(const pb::MsgBattleStartData& battle);

  Options opt_;
  std::unique_ptr<com::mq::NsqSession> ses_;

  mutable std::mutex mu_;
  std::condition_variable_any due_;
  std::multimap<Clock::time_point, pb::MsgBattleStartData> pending_;
  uint32_t lastGuid_ = 0;
  uint64_t created_ = 0;
  uint64_t finished_ = 0;
  std::jthread results_;
};

}  // namespace tools::fight
