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
  bool ok = false;                    // false: unreachable, error status or unreadable answer
  bool notFound = false;              // 404: the topic is not known yet
  std::vector<std::string> daemons;   // "host:port" of each daemon's TCP port
  std::string err;                    // why ok is false
};

// Reads a lookup answer body; both shapes are accepted: {"producers": [...]} and the older
// {"status_code": 200, "data": {"producers": [...]}}. Any task; never waits.
LookupResult ParseLookupAnswer(std::string_view body);

// GET <path>?topic=<topic>, bounded by `dial` to connect and `read` for the answer. Any task.
LookupResult QueryLookup(const LookupAddr& addr, std::string_view topic, std::chrono::milliseconds dial,
                         std::chrono::milliseconds read);

}  // namespace com::mq
