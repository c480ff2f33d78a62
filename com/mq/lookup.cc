#include "com/mq/lookup.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "com/mq/conn.h"

namespace com::mq {

namespace {
std::string joinHostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}
}  // namespace

std::optional<LookupAddr> ParseLookupAddr(std::string_view addr) {
  LookupAddr out;
  std::string_view hp = addr;
  if (addr.find('/') != std::string_view::npos) {
    constexpr std::string_view scheme = "http://";
    if (addr.substr(0, scheme.size()) != scheme) return std::nullopt;
    hp = addr.substr(scheme.size());
    auto slash = hp.find('/');
    if (slash != std::string_view::npos) {
      std::string_view path = hp.substr(slash);
      hp = hp.substr(0, slash);
      if (path.find_first_of("?# \r\n") != std::string_view::npos) return std::nullopt;
      if (path != "/") out.path.assign(path);
    }
  }
  std::string port;
  if (!SplitHostPort(hp, out.host, port)) return std::nullopt;
  out.port = std::stoi(port);
  return out;
}

LookupResult ParseLookupAnswer(std::string_view body) {
  LookupResult r;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    r.err = "lookup answer is not a JSON object";
    return r;
  }
  const nlohmann::json* producers = nullptr;
  if (auto it = j.find("producers"); it != j.end()) {
    producers = &*it;
  } else if (auto d = j.find("data"); d != j.end() && d->is_object()) {
    if (auto p = d->find("producers"); p != d->end()) producers = &*p;
  }
  if (producers == nullptr || !producers->is_array()) {
    r.err = "lookup answer has no producers list";
    return r;
  }
  for (const auto& p : *producers) {
    if (!p.is_object()) continue;
    std::string host;
    if (auto b = p.find("broadcast_address"); b != p.end() && b->is_string()) host = b->get<std::string>();
    if (host.empty()) {
      if (auto h = p.find("hostname"); h != p.end() && h->is_string()) host = h->get<std::string>();
    }
    auto tp = p.find("tcp_port");
    if (host.empty() || tp == p.end() || !tp->is_number_integer()) continue;
    int64_t port = tp->get<int64_t>();
    if (port <= 0 || port > 65535) continue;
    if (host.find_first_of(" \r\n/") != std::string::npos) continue;
    r.daemons.push_back(joinHostPort(host, port));
  }
  r.ok = true;
  return r;
}

LookupResult QueryLookup(const LookupAddr& addr, std::string_view topic, std::chrono::milliseconds dial,
                         std::chrono::milliseconds read) {
  LookupResult r;
  httplib::Client cli(addr.host, addr.port);
  cli.set_connection_timeout(std::chrono::duration_cast<std::chrono::microseconds>(dial));
  cli.set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(read));
  cli.set_write_timeout(std::chrono::duration_cast<std::chrono::microseconds>(dial));
  cli.set_keep_alive(false);
  httplib::Params params{{"topic", std::string(topic)}};
  auto res = cli.Get(addr.path, params, httplib::Headers{{"Accept", "application/vnd.nsq; version=1.0"}});
  if (!res) {
    r.err = "lookup " + addr.host + ":" + std::to_string(addr.port) + ": " + httplib::to_string(res.error());
    return r;
  }
  if (res->status == 404) {
    r.notFound = true;
    return r;
  }
  if (res->status != 200) {
    r.err = "lookup " + addr.host + ":" + std::to_string(addr.port) + " answered status " + std::to_string(res->status);
    return r;
  }
  r = ParseLookupAnswer(res->body);
  if (!r.ok) r.err = "lookup " + addr.host + ":" + std::to_string(addr.port) + ": " + r.err;
  return r;
}

}  // namespace com::mq
