/*
 * Finds out over HTTP which daemons carry a topic and which clients are connected to one of its
 * channels. FindConsumers runs the whole path: it parses each lookup address, queries it, gathers
 * the daemons' HTTP addresses, then reads /stats from each. The answer parsers work on plain text
 * and do no I/O, while the request functions block their caller. Failures come back as text in the
 * results, and a failed connect is dialled once more just to name the reason. Nothing is kept
 * between calls.
 */
#include "com/mq/lookup.h"

#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "com/mq/conn.h"

namespace com::mq {

namespace {
// A colon in the host marks an IPv6 address, which needs brackets to keep its own colons apart
// from the port's: "::1" and 4150 give "[::1]:4150". The host must come without brackets, or they
// would be doubled.
std::string joinHostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// The HTTP library names a failed request only by its kind ("Connection"), which leaves an operator
// guessing between a wrong name, a daemon that is down and a firewall. A failed request is rare and
// off every player's path, so it is worth asking the resolver and the network once more for the
// reason. Bounded by `dial` per address.
std::string dialFailure(const std::string& host, int port, std::chrono::milliseconds dial) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  // EAI_SYSTEM means the real reason is in errno; the other codes have their own text.
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return "address lookup of " + host + " failed: " + (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  }
  // Frees the address list on every return below.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, ::freeaddrinfo);
  // Each address that fails overwrites this, so the caller reads the reason of the last one tried.
  std::string why = "no address for " + host;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char num[NI_MAXHOST] = "?";
    ::getnameinfo(a->ai_addr, a->ai_addrlen, num, sizeof num, nullptr, 0, NI_NUMERICHOST);
    const std::string target = joinHostPort(num, port);
    // Non-blocking, so connect returns at once and the poll below can hold the wait to `dial`; a
    // blocking connect would last as long as the system's own timeout.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = "socket for " + target + ": " + std::strerror(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(dial.count()));
      if (n == 0) {
        err = ETIMEDOUT;
      } else {
        // A writable socket only means the connect has ended. SO_ERROR tells how: 0 for connected,
        // otherwise the error number.
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    ::close(fd);
    // One address that accepts is enough. The request itself is not repeated, so the text still
    // reports a failure.
    if (err == 0) return "connected to " + target + " on a second try; the first attempt failed";
    why = "dial tcp " + target + ": " + std::strerror(err);
  }
  return why;
}

// `what` names the request ("lookup host:port").
std::string requestFailure(const std::string& what, const std::string& host, int port, httplib::Error e,
                           std::chrono::milliseconds dial) {
  std::string out = what + ": ";
  switch (e) {
    // Only failures to connect are dialled again, which can add up to `dial` per address to the
    // caller's wait. Read and write failures happen on an open connection, where another dial
    // would explain nothing.
    case httplib::Error::Connection:
    case httplib::Error::ConnectionTimeout:
      return out + "cannot connect: " + dialFailure(host, port, dial);
    case httplib::Error::Read:
      return out + "no answer read (the connection closed or the read timed out)";
    case httplib::Error::Write:
      return out + "the request could not be written (the connection closed or the write timed out)";
    default:
      return out + "request failed: " + httplib::to_string(e);
  }
}

// An error answer's body, whole but on one line.
std::string oneLine(std::string body) {
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  // Trailing breaks are gone by now, so only inner ones turn into spaces: "a\r\nb\n" becomes "a",
  // two spaces, "b".
  for (char& c : body) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return body;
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
      // QueryLookup appends its own query string, so a path that brings a query or fragment is
      // refused, as are spaces and line breaks, which would break the request line.
      if (path.find_first_of("?# \r\n") != std::string_view::npos) return std::nullopt;
      // A bare "/" counts as no path and leaves the default "/lookup".
      if (path != "/") out.path.assign(path);
    }
  }
  std::string port;
  if (!SplitHostPort(hp, out.host, port)) return std::nullopt;
  // std::stoi throws on text that is no number, so this depends on SplitHostPort accepting numeric
  // ports only.
  out.port = std::stoi(port);
  return out;
}

LookupResult ParseLookupAnswer(std::string_view body) {
  LookupResult r;
  // With false as the last argument a syntax error yields a discarded value instead of an
  // exception.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    r.err = "lookup answer is not a JSON object";
    return r;
  }
  // A producers field at the top level wins; "data" is looked at only when there is none.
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
  // An entry that cannot be used is skipped and the others still count, so one bad producer does
  // not fail the answer.
  for (const auto& p : *producers) {
    if (!p.is_object()) continue;
    std::string host;
    if (auto b = p.find("broadcast_address"); b != p.end() && b->is_string()) host = b->get<std::string>();
    // The hostname stands in only when the broadcast address is missing, empty or not a string.
    if (host.empty()) {
      if (auto h = p.find("hostname"); h != p.end() && h->is_string()) host = h->get<std::string>();
    }
    auto tp = p.find("tcp_port");
    if (host.empty() || tp == p.end() || !tp->is_number_integer()) continue;
    int64_t port = tp->get<int64_t>();
    if (port <= 0 || port > 65535) continue;
    // These characters would garble the joined address or a request made from it.
    if (host.find_first_of(" \r\n/") != std::string::npos) continue;
    r.daemons.push_back(joinHostPort(host, port));
    // The HTTP port is optional, so httpDaemons can be shorter than daemons and the two must not
    // be paired by index. FindConsumers compares their lengths to notice a missing port.
    if (auto hp = p.find("http_port"); hp != p.end() && hp->is_number_integer()) {
      const int64_t h = hp->get<int64_t>();
      if (h > 0 && h <= 65535) r.httpDaemons.push_back(joinHostPort(host, h));
    }
  }
  // An empty producers list is a good answer too: ok with no daemons.
  r.ok = true;
  return r;
}

// A 404 sets notFound but leaves ok false and err empty, so callers must test notFound before ok.
LookupResult QueryLookup(const LookupAddr& addr, std::string_view topic, std::chrono::milliseconds dial,
                         std::chrono::milliseconds read) {
  LookupResult r;
  httplib::Client cli(addr.host, addr.port);
  cli.set_connection_timeout(std::chrono::duration_cast<std::chrono::microseconds>(dial));
  cli.set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(read));
  // Sending is bounded by `dial` as well; `read` covers the answer alone.
  cli.set_write_timeout(std::chrono::duration_cast<std::chrono::microseconds>(dial));
  cli.set_keep_alive(false);
  httplib::Params params{{"topic", std::string(topic)}};
  // The Accept header asks older daemons for the unwrapped answer; ParseLookupAnswer reads either
  // shape.
  auto res = cli.Get(addr.path, params, httplib::Headers{{"Accept", "application/vnd.nsq; version=1.0"}});
  if (!res) {
    r.err = requestFailure("lookup " + joinHostPort(addr.host, addr.port), addr.host, addr.port, res.error(), dial);
    return r;
  }
  if (res->status == 404) {
    r.notFound = true;
    return r;
  }
  if (res->status != 200) {
    r.err = "lookup " + joinHostPort(addr.host, addr.port) + " answered status " + std::to_string(res->status);
    if (!res->body.empty()) r.err += ": " + oneLine(res->body);
    return r;
  }
  r = ParseLookupAnswer(res->body);
  // The parser does not know whom it was reading, so the address is put in front here.
  if (!r.ok) r.err = "lookup " + joinHostPort(addr.host, addr.port) + ": " + r.err;
  return r;
}

// nullopt means the answer was unreadable; an empty list means it was read and shows no client on
// that channel. Topics and channels are matched by name here, so an answer that lists others as
// well gives the same result.
std::optional<std::vector<ChannelClient>> ParseStatsClients(std::string_view body, std::string_view topic,
                                                            std::string_view channel, std::string* err) {
  auto fail = [&](const char* why) -> std::optional<std::vector<ChannelClient>> {
    if (err != nullptr) *err = why;
    return std::nullopt;
  };
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("stats answer is not a JSON object");
  const nlohmann::json* root = &j;
  // Steps into the wrapper only if there is no "topics" beside it, so a plain answer that happens
  // to have a "data" object is still read from the top.
  if (auto d = j.find("data"); d != j.end() && d->is_object() && !j.contains("topics")) root = &*d;
  auto topics = root->find("topics");
  if (topics == root->end() || !(topics->is_array() || topics->is_null()))
    return fail("stats answer has no topics list");
  std::vector<ChannelClient> out;
  if (topics->is_null()) return out;  // a daemon without topics answers null
  // A missing field and one that is not a string both read as empty, so a client with gaps is
  // still listed.
  auto str = [](const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& t : *topics) {
    if (!t.is_object() || str(t, "topic_name") != topic) continue;
    auto chs = t.find("channels");
    if (chs == t.end() || !chs->is_array()) continue;
    for (const auto& ch : *chs) {
      if (!ch.is_object() || str(ch, "channel_name") != channel) continue;
      auto cl = ch.find("clients");
      if (cl == ch.end() || !cl->is_array()) continue;
      for (const auto& c : *cl) {
        if (!c.is_object()) continue;
        // The daemon field stays empty because the body does not say who sent it; FindConsumers
        // fills it in.
        out.push_back(ChannelClient{str(c, "remote_address"), str(c, "hostname"), str(c, "client_id"), {}});
      }
    }
  }
  return out;
}

// Requests run one after another, so the longest wait grows with the number of lookup addresses
// and daemons. A failure adds a line to errs and the search goes on with the next address.
ConsumersResult FindConsumers(const std::vector<std::string>& lookupds, std::string_view topic,
                              std::string_view channel, std::chrono::milliseconds dial,
                              std::chrono::milliseconds read) {
  ConsumersResult out;
  std::vector<std::string> daemons;
  bool anyLookup = false;
  for (const auto& l : lookupds) {
    auto addr = ParseLookupAddr(l);
    if (!addr) {
      out.errs.push_back("lookup address \"" + l + "\" is not host:port");
      continue;
    }
    auto r = QueryLookup(*addr, topic, dial, read);
    // Tested before ok, since a 404 is an answer and not an error: the topic simply has no daemons
    // there.
    if (r.notFound) {
      anyLookup = true;  // nobody has published or subscribed to the topic there
      continue;
    }
    if (!r.ok) {
      out.errs.push_back(r.err);
      continue;
    }
    anyLookup = true;
    for (auto& d : r.httpDaemons) {
      // Several lookup daemons may name the same daemon. Asking it twice would list its clients
      // twice.
      if (std::find(daemons.begin(), daemons.end(), d) == daemons.end()) daemons.push_back(d);
    }
    if (r.httpDaemons.size() < r.daemons.size()) {
      out.errs.push_back("lookup " + joinHostPort(addr->host, addr->port) + " names a daemon without its HTTP port");
    }
  }
  // Marks where the lookup errors end, so that `complete` weighs only what the stats requests add.
  // With two lookup daemons, one unreachable, the result can still be complete.
  const size_t errsBefore = out.errs.size();
  for (const auto& d : daemons) {
    std::string host, port;
    if (!SplitHostPort(d, host, port)) continue;
    httplib::Client cli(host, std::stoi(port));
    cli.set_connection_timeout(std::chrono::duration_cast<std::chrono::microseconds>(dial));
    cli.set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(read));
    cli.set_write_timeout(std::chrono::duration_cast<std::chrono::microseconds>(dial));
    cli.set_keep_alive(false);
    httplib::Params params{{"format", "json"}, {"topic", std::string(topic)}, {"channel", std::string(channel)}};
    auto res = cli.Get("/stats", params, httplib::Headers{{"Accept", "application/vnd.nsq; version=1.0"}});
    if (!res) {
      out.errs.push_back(requestFailure("stats " + d, host, std::stoi(port), res.error(), dial));
      continue;
    }
    if (res->status != 200) {
      out.errs.push_back("stats " + d + " answered status " + std::to_string(res->status) + ": " + oneLine(res->body));
      continue;
    }
    std::string err;
    auto clients = ParseStatsClients(res->body, topic, channel, &err);
    if (!clients) {
      out.errs.push_back("stats " + d + ": " + err);
      continue;
    }
    for (auto& c : *clients) {
      c.daemon = d;
      out.clients.push_back(std::move(c));
    }
  }
  // If each lookup daemon answers 404, this is true with no clients: nobody consumes the channel.
  // If none answers, it is false, and the empty list proves nothing.
  out.complete = anyLookup && out.errs.size() == errsBefore;
  return out;
}

}  // namespace com::mq
