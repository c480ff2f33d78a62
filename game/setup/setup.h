// The setup record read once from setup.json at start.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace game::setup {

struct ServerCfg {
  uint32_t ID = 0;                     // server ID: bus topic/channel names, packet sender, guid block
  int64_t TcpPort = 0;                 // stream server port, on all local addresses
  std::string TcpListenIp;             // address announced in heartbeats; exactly "nil" means detect it
  int64_t HttpPort = 0;                // diagnostics HTTP port
  std::string NSQ;                     // bus daemon the producer publishes to
  std::vector<std::string> NSQLookup;  // lookup daemons used by the subscriptions
  int64_t DBID = 0;                    // key of the "dbcfg" row naming the database endpoint
  std::string DBName;                  // database (schema) name
  // Optional. A changed role is saved within this many seconds; 0 saves only when it goes offline.
  int64_t SaveIntervalSec = 10;
  // Optional. How long a stop may take to save the roles online, write what waits and finish the
  // bus messages being handled, before the process ends anyway.
  int64_t StopTimeoutSec = 30;
  // Optional. The log level, by name ("trace", "debug", "info", "warning", "error", "fatal",
  // "panic") or number 0 (panic) to 6 (trace); kept here as the number.
  int LogLevel = 6;
  // Optional. The most the log folder's files may take together, in MiB (default 2 GiB).
  int64_t LogMaxMiB = 2048;
};

// Keys are matched without regard to letter case; unknown keys are ignored and missing keys keep
// their zero value (the optional ones their default). A value of the wrong type, or a number out of the field's range,
// throws std::invalid_argument naming the field.
void DecodeJson(const nlohmann::json& j, ServerCfg& cfg);

// The process-wide setup. Written once on the main task before other tasks start; read-only after.
extern ServerCfg Setup;

}  // namespace game::setup
