// The lookup daemon's HTTP API, as a consumer uses it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace com::mq {

struct LookupAddr {
  std::string host;
  int port = 0;
  std::string path = "/lookup";
};

// Accepts "host:port" and "http://host:port[/path]". nullopt when malformed. Any task; never waits.
std::optional<LookupAddr> ParseLookupAddr(std::string_view addr);

// What one lookup answer says.
struct LookupResult {
  bool ok = false;                       // false: unreachable, error status or unreadable answer
  bool notFound = false;                 // 404: the topic is not known yet
  std::vector<std::string> daemons;      // "host:port" of each daemon's TCP port
  std::vector<std::string> httpDaemons;  // "host:port" of each daemon's HTTP port (when announced)
  std::string err;                       // why ok is false
};

// Reads a lookup answer body; both shapes are accepted: {"producers": [...]} and the older
// {"status_code": 200, "data": {"producers": [...]}}. Any task; never waits.
LookupResult ParseLookupAnswer(std::string_view body);

// GET <path>?topic=<topic>, bounded by `dial` to connect and `read` for the answer. Any task.
LookupResult QueryLookup(const LookupAddr& addr, std::string_view topic, std::chrono::milliseconds dial,
                         std::chrono::milliseconds read);

// One client connected to a channel, as a daemon's /stats lists it.
struct ChannelClient {
  std::string remoteAddress;  // host:port it connects from
  std::string hostname;       // what it sent in IDENTIFY
  std::string clientId;
  std::string daemon;  // the daemon (HTTP host:port) that listed it
};

// The clients of `channel` on `topic` in a daemon's /stats?format=json answer, which comes plain
// or, from older daemons, wrapped in {"status_code": 200, "data": {...}}. nullopt (and `err`)
// when the answer cannot be read. Any task; never waits.
std::optional<std::vector<ChannelClient>> ParseStatsClients(std::string_view body, std::string_view topic,
                                                            std::string_view channel, std::string* err);

struct ConsumersResult {
  bool complete = false;  // every listed daemon answered (and at least one lookup daemon did)
  std::vector<ChannelClient> clients;
  std::vector<std::string> errs;  // what could not be asked, one line each
};

// Who consumes `channel` on `topic` now: asks each lookup daemon which daemons carry the topic,
// then each of those daemons' /stats. Each request is bounded by `dial` and `read`. Any task.
ConsumersResult FindConsumers(const std::vector<std::string>& lookupds, std::string_view topic,
                              std::string_view channel, std::chrono::milliseconds dial, std::chrono::milliseconds read);

}  // namespace com::mq
