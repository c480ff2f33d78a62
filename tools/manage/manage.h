// A stand-in manage server for development and tests: it answers the game servers' configuration
// requests with the tables of a folder and sends GM orders, over the bus like the real one.
//
//   Gm2MaConfigReq (6500) from server S   -> MsgBroadcastCfgs (99) on "game<S>", built from cfgDir
//   Gm2MaConfigYYAct (6501) from server S -> MsgBroadcastYYAct (98) on "game<S>", from yyactDir
//                                            (an empty configuration when there is none)
//
// The folders are read again for every answer, so edits show on the next request or re-push.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "com/mq/session.h"
#include "com/util/error.h"
#include "pb/msg_config.pb.h"
#include "pb/msg_server.pb.h"

namespace tools::manage {

struct Options {
  std::string nsqd = "127.0.0.1:4150";                  // publishes here
  std::vector<std::string> lookupds{"127.0.0.1:4161"};  // finds the "manage" topic through these
  std::string channel = "manage";
  std::string cfgDir = "config";
  std::string yyactDir;  // empty: answer 6501 with an empty configuration
  uint32_t id = 0;       // the sender ID of its packets
};

class Manage {
 public:
  // Makes the bus session (producer only). Any task.
  explicit Manage(Options o);
  ~Manage();

  // Subscribes to the "manage" topic and answers requests from then on. Once.
  void Start();

  // Reads both folders and publishes 99 and 98 to server `serverId`. Errors are returned (and
  // nothing is sent for a folder that does not load). Any task.
  com::util::Err Push(uint32_t serverId);
  // Push to every server that has asked so far; returns how many were pushed. Any task.
  size_t PushAll();
  // Sends a GM order (Ma2GmGMOrder, 6750) to server `serverId`. Any task.
  com::util::Err SendGM(uint32_t serverId, const pb::MsgGMTask& order);

  // Servers that have asked for a configuration. Any task.
  std::set<uint32_t> Servers() const;

  // The configurations as they would be sent now.
  com::util::Err LoadCfg(pb::MsgOriginalCfgs& out) const;
  com::util::Err LoadYYAct(pb::MsgOriginalCfgs& out) const;

 private:
  com::util::Err send(uint32_t serverId, uint32_t msgId, const pb::MsgOriginalCfgs* cfgs, bool yyact);
  // Waits (bounded) until the daemon confirmed everything sent so far.
  com::util::Err confirmed();
  void onRequest(uint16_t serverId, bool yyact);

  Options opt_;
  std::unique_ptr<com::mq::NsqSession> ses_;
  mutable std::mutex mu_;
  std::set<uint32_t> servers_;
};

}  // namespace tools::manage
