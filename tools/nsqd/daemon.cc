/*
 * Runs a message queue daemon inside the process, speaking the nsqd V2 protocol over TCP and a
 * JSON interface over HTTP. One io thread owns the topics, channels and clients; HTTP handlers and
 * Stats reach them by posting a task through onIo and waiting for it, so these structures have no
 * lock. A published message waits in its topic until a channel exists, then moves from the
 * channel's queue to a client with room and stays in flight until it is finished, requeued, timed
 * out or its client closes. Start binds both ports before it launches the threads, and Stop ends
 * the HTTP thread before the io thread.
 */
#include "tools/nsqd/daemon.h"

#include <httplib.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <asio.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace tools::nsqd {

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
using ms = std::chrono::milliseconds;

constexpr std::string_view kVersion = "1.2.1-local";
constexpr size_t kMaxLine = 4096;             // longest command line accepted
// 64 * 1,048,576 = 67,108,864 bytes, compared in send with the total of the frames still queued
// for one client.
constexpr size_t kMaxPendingOut = 64u << 20;  // a client that stops reading is dropped

// Accepts 1 to 64 characters, the suffix included. '#' passes only as part of that suffix:
// "a#ephemeral" is valid, but "#ephemeral" alone keeps its '#' because nothing stands before it,
// and then fails the character check.
bool validName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  constexpr std::string_view eph = "#ephemeral";
  if (name.size() > eph.size() && name.substr(name.size() - eph.size()) == eph) name.remove_suffix(eph.size());
  if (name.empty()) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The suffix is 10 characters long, so a name needs at least one more in front of it. closeClient
// deletes such a channel when its last client leaves.
bool isEphemeral(std::string_view name) { return name.size() > 10 && name.substr(name.size() - 10) == "#ephemeral"; }

// Writes the most significant byte first, as the protocol wants on any host: 6 becomes 00 00 00
// 06.
void putU32(std::string& out, uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

// The caller must have four readable bytes at `p`. Each goes through uint8_t first, since a signed
// char of 0xff would otherwise widen to 0xffffffff and overwrite the higher bytes.
uint32_t getU32(const char* p) {
  return (uint32_t(uint8_t(p[0])) << 24) | (uint32_t(uint8_t(p[1])) << 16) | (uint32_t(uint8_t(p[2])) << 8) |
         uint32_t(uint8_t(p[3]));
}

// The leading size counts the type and the data but not itself: "OK" gives size 6 and ten bytes in
// all. The types used here are 0 for a response, 1 for an error and 2 for a message.
std::string frame(uint32_t type, std::string_view data) {
  std::string out;
  out.reserve(data.size() + 8);
  putU32(out, uint32_t(data.size() + 4));
  putU32(out, type);
  out += data;
  return out;
}

// The whole text must be the number: "12x" fails because parsing stops at the x, and so does a
// value that overflows. `v` may have been written even when the result is false.
bool parseInt(std::string_view s, int64_t& v) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool splitHostPort(const std::string& addr, std::string& host, uint16_t& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  int64_t p = 0;
  if (!parseInt(std::string_view(addr).substr(colon + 1), p) || p < 0 || p > 65535) return false;
  port = uint16_t(p);
  return true;
}

// Puts back the brackets that splitHostPort removes, as an IPv6 host has colons of its own.
std::string joinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// One channel's copy of a published message, or the topic's copy while there is no channel.
struct Msg {
  std::string id;  // 16 hex characters
  // Nanoseconds of wall clock time since the epoch, set when the message is made and sent with
  // each delivery.
  int64_t ts = 0;
  uint16_t attempts = 0;
  int64_t deferMs = 0;  // DPUB: delay before the first delivery
  std::string body;
};
using MsgPtr = std::shared_ptr<Msg>;

struct Client;
struct Topic;

// The client pointer does not own; closeClient removes a client's entries before the client goes.
struct InFlight {
  MsgPtr msg;
  Client* client;
  Clock::time_point deadline;
};

// A message of the channel is in one place at a time: ready in `queue`, waiting in `deferred`, or
// delivered and unanswered in `inflight`. The client pointers do not own, and closeClient takes a
// client out of the list.
struct Channel {
  Topic* topic = nullptr;
  std::string name;
  std::deque<MsgPtr> queue;
  // In order of arrival, not of due time, so scan has to look at the whole list.
  std::vector<std::pair<Clock::time_point, MsgPtr>> deferred;
  std::map<std::string, InFlight> inflight;
  std::vector<Client*> clients;
  // Index at which the next search for a client starts, so that deliveries go round.
  size_t rr = 0;
  uint64_t requeued = 0, timedOut = 0;
};

struct Topic {
  std::string name;
  std::map<std::string, std::unique_ptr<Channel>> channels;
  std::deque<MsgPtr> pending;  // kept until the first channel exists
};

// Shared ownership, because each pending socket or timer handler holds a ClientPtr: the socket and
// buffers then outlive the handler even after the daemon's set has dropped the client.
struct Client : std::enable_shared_from_this<Client> {
  explicit Client(asio::io_context& io) : sock(io), hbTimer(io) {}
  tcp::socket sock;
  asio::steady_timer hbTimer;
  // Bytes received but not yet consumed as complete commands.
  std::string in;
  std::array<char, 65536> buf{};
  // The front frame is the one being written. A deque keeps its elements in place when more are
  // pushed at the back, which the running write depends on.
  std::deque<std::string> outq;
  size_t outBytes = 0;
  bool writing = false;
  bool gotMagic = false;
  bool identified = false;
  bool cls = false;              // after CLS: nothing more is delivered
  bool closeAfterFlush = false;  // after a fatal error: close once the error frame is out
  bool closed = false;
  Channel* sub = nullptr;
  // The client's limit; pump delivers only while `rdy` is greater than `inflight`.
  int64_t rdy = 0;
  int64_t inflight = 0;
  // Zero turns heartbeats off for this client.
  ms hb{30000};
  ms msgTimeout{60000};
  Clock::time_point lastRecv = Clock::now();
  // Who it is, as /stats shows it: what it sent in IDENTIFY and where it connects from.
  std::string clientId, hostname, userAgent, remoteAddress;
  Clock::time_point connectedAt = Clock::now();
};
using ClientPtr = std::shared_ptr<Client>;

// Thrown by the command handlers and caught in process, which sends the error and closes the
// connection.
struct Fatal {
  std::string code, text;
};

}  // namespace

struct Daemon::Impl {
  Options opt;
  // Declared before the acceptor, timer and clients so that it is destroyed after them; their
  // sockets and timers refer to it.
  asio::io_context io;
  // Keeps io.run() from returning while nothing is pending; Stop releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::unique_ptr<tcp::acceptor> acceptor;
  asio::steady_timer scanTimer{io};
  std::map<std::string, std::unique_ptr<Topic>> topics;
  std::set<ClientPtr> clients;
  uint64_t nextId = 1;
  std::thread ioThread;
  httplib::Server http;
  std::thread httpThread;
  std::string tcpHost, httpHost, broadcast, hostname;
  int64_t startTime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  uint16_t tcpPort = 0, httpPort = 0;
  bool started = false, stopped = false;
  std::mutex stallMu;
  std::condition_variable stallCv;
  // Guarded by stallMu, since Stall and Resume are called from outside the io thread.
  bool stalled = false;
  bool refusePublish = false;  // io thread

  // ---- topics and channels (io thread) ----

  Topic& topic(const std::string& name) {
    // The lookup inserts an empty pointer for a new name, which is then filled. Any name given
    // here thus becomes a topic, so callers check it with validName first.
    auto& t = topics[name];
    if (!t) {
      t = std::make_unique<Topic>();
      t->name = name;
    }
    return *t;
  }

  Channel& channel(Topic& t, const std::string& name) {
    auto& ch = t.channels[name];
    if (!ch) {
      ch = std::make_unique<Channel>();
      ch->topic = &t;
      ch->name = name;
      // A size of 1 right after the insertion means that there was no channel before. This can
      // happen again once an ephemeral channel, the only one, has been deleted.
      if (t.channels.size() == 1) {
        // The first channel takes everything the topic kept for it.
        auto pending = std::move(t.pending);
        // A moved-from deque has unspecified contents, so it is emptied explicitly.
        t.pending.clear();
        // Goes through put so that delays still apply; they count from now, not from the time of
        // publishing.
        for (auto& m : pending) put(*ch, m);
      }
    }
    return *ch;
  }

  MsgPtr newMsg(std::string body, int64_t deferMs) {
    auto m = std::make_shared<Msg>();
    char id[17];
    // Pads with zeros to 16 digits, so message 26 is "000000000000001a". The 17th byte of the
    // buffer is for the terminator, and settle relies on the fixed length.
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(nextId++));
    m->id.assign(id, 16);
    m->ts = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
    m->deferMs = deferMs;
    m->body = std::move(body);
    return m;
  }

  void publish(Topic& t, MsgPtr m) {
    if (t.channels.empty()) {
      t.pending.push_back(std::move(m));
      return;
    }
    // Every channel gets its own copy, made before any is delivered: attempts count per channel.
    std::vector<std::pair<Channel*, MsgPtr>> copies;
    // The first channel takes the message itself and the others take copies, so three channels
    // cost two copies. Copying later would also lose the delay, because put clears deferMs.
    for (auto& [name, ch] : t.channels) copies.emplace_back(ch.get(), copies.empty() ? m : std::make_shared<Msg>(*m));
    for (auto& [ch, msg] : copies) put(*ch, std::move(msg));
  }

  // Where a message enters a channel: a delayed one waits for scan, any other is queued and
  // offered to the clients at once.
  void put(Channel& ch, MsgPtr m) {
    if (m->deferMs > 0) {
      auto due = Clock::now() + ms(m->deferMs);
      // Cleared so that the delay applies once; a REQ sets a new one.
      m->deferMs = 0;
      ch.deferred.emplace_back(due, std::move(m));
      return;
    }
    ch.queue.push_back(std::move(m));
    pump(ch);
  }

  // Delivers from the head of the queue until it is empty or no client has room. Must be called
  // whenever a message is queued or a client gains room, as nothing but the periodic scan would
  // deliver it otherwise.
  void pump(Channel& ch) {
    while (!ch.queue.empty()) {
      Client* pick = nullptr;
      // Read again for each message, because send can drop a client and shrink the list. With no
      // clients the loop below does not run, so there is no division by zero.
      size_t n = ch.clients.size();
      for (size_t i = 0; i < n; ++i) {
        Client* c = ch.clients[(ch.rr + i) % n];
        if (!c->closed && !c->cls && !c->closeAfterFlush && c->rdy > c->inflight) {
          pick = c;
          // The next search starts behind the chosen client. With three clients and rr = 2, if
          // client 2 is full then i = 1 gives client 0, and rr becomes (2 + 1 + 1) % 3 = 1.
          ch.rr = (ch.rr + i + 1) % n;
          break;
        }
      }
      // The message stays at the head of the queue, so its order is kept.
      if (pick == nullptr) return;
      MsgPtr m = std::move(ch.queue.front());
      ch.queue.pop_front();
      ++m->attempts;
      // Recorded before send: if send drops the client for too much unread output, closeClient
      // finds the message here and puts it back in the queue.
      ch.inflight[m->id] = InFlight{m, pick, Clock::now() + pick->msgTimeout};
      ++pick->inflight;
      std::string data;
      // 26 bytes precede the body: 8 of timestamp, 2 of attempts and 16 of id, the numbers with
      // their high byte first.
      data.reserve(26 + m->body.size());
      uint64_t ts = uint64_t(m->ts);
      for (int i = 7; i >= 0; --i) data.push_back(char(ts >> (i * 8)));
      data.push_back(char(m->attempts >> 8));
      data.push_back(char(m->attempts & 0xff));
      data += m->id;
      data += m->body;
      send(*pick, frame(2, data));
    }
  }

  // Returns expired and due messages to their queues and then delivers. It runs once per scan
  // interval, so a deadline or delay is noticed up to about one interval late.
  void scan() {
    auto now = Clock::now();
    for (auto& [tn, t] : topics) {
      for (auto& [cn, chp] : t->channels) {
        Channel& ch = *chp;
        for (auto it = ch.inflight.begin(); it != ch.inflight.end();) {
          if (it->second.deadline <= now) {
            // Frees the client's slot, so the pump below may send it another message, even this
            // one.
            --it->second.client->inflight;
            ++ch.timedOut;
            ch.queue.push_back(std::move(it->second.msg));
            it = ch.inflight.erase(it);
          } else {
            ++it;
          }
        }
        for (auto it = ch.deferred.begin(); it != ch.deferred.end();) {
          if (it->first <= now) {
            ch.queue.push_back(std::move(it->second));
            it = ch.deferred.erase(it);
          } else {
            ++it;
          }
        }
        pump(ch);
      }
    }
  }

  void armScan() {
    // Armed again only after scan has finished, so scans do not overlap. Stop cancels the timer,
    // and the check of `stopped` covers a wait that had already completed by then.
    scanTimer.expires_after(opt.scanInterval);
    scanTimer.async_wait([this](const asio::error_code& ec) {
      if (ec || stopped) return;
      scan();
      armScan();
    });
  }

  // ---- clients (io thread) ----

  void accept() {
    // Made before there is a connection, because async_accept fills in its socket; the handler's
    // copy of the pointer keeps it alive meanwhile.
    auto c = std::make_shared<Client>(io);
    acceptor->async_accept(c->sock, [this, c](const asio::error_code& ec) {
      if (stopped) return;
      if (!ec) {
        asio::error_code ignored;
        c->sock.set_option(tcp::no_delay(true), ignored);
        // The daemon's defaults, which hold until an IDENTIFY changes them.
        c->hb = opt.heartbeatInterval;
        c->msgTimeout = opt.msgTimeout;
        // The object may have waited long for its connection; with the time of its making the
        // client would look silent already.
        c->lastRecv = Clock::now();
        c->connectedAt = c->lastRecv;
        asio::error_code rec;
        // The peer may be gone by now; the error form avoids an exception and leaves the address
        // empty.
        auto peer = c->sock.remote_endpoint(rec);
        if (!rec) c->remoteAddress = joinHostPort(peer.address().to_string(), peer.port());
        clients.insert(c);
        armHeartbeat(c);
        readMore(c);
      }
      // Waits for the next connection even when this accept failed, otherwise one error would end
      // all accepting.
      if (acceptor && acceptor->is_open()) accept();
    });
  }

  void armHeartbeat(const ClientPtr& c) {
    // identify calls this again with a new interval. The cancelled wait ends with an error and
    // does not rearm, so one chain of heartbeats remains.
    c->hbTimer.cancel();
    if (c->hb.count() <= 0) return;
    c->hbTimer.expires_after(c->hb);
    c->hbTimer.async_wait([this, c](const asio::error_code& ec) {
      if (ec || c->closed) return;
      // Two heartbeats without a word from the client: it is gone.
      if (Clock::now() - c->lastRecv > 2 * c->hb) {
        // With a 30 s interval, a client is dropped at the first tick that finds it silent for
        // more than 60 s.
        closeClient(c);
        return;
      }
      send(*c, frame(0, "_heartbeat_"));
      armHeartbeat(c);
    });
  }

  void readMore(const ClientPtr& c) {
    c->sock.async_read_some(asio::buffer(c->buf), [this, c](const asio::error_code& ec, size_t n) {
      // closeClient ends the pending read, whose handler still runs; it must not touch the closed
      // client's input.
      if (c->closed) return;
      if (ec) {
        closeClient(c);
        return;
      }
      // Any received bytes count as a sign of life, not just an answer to a heartbeat.
      c->lastRecv = Clock::now();
      c->in.append(c->buf.data(), n);
      process(c);
      // One read is outstanding at a time. After a fatal error no more input is taken while the
      // error frame goes out.
      if (!c->closed && !c->closeAfterFlush) readMore(c);
    });
  }

  // Queues a frame and starts writing when idle. The client may be closed on return, so callers
  // that go on using it check `closed`.
  void send(Client& c, std::string data) {
    if (c.closed) return;
    // Counts the frame being written as well, until its write completes.
    c.outBytes += data.size();
    c.outq.push_back(std::move(data));
    if (c.outBytes > kMaxPendingOut) {
      // Stopped reading: drop it rather than buffer without end.
      closeClient(c.shared_from_this());
      return;
    }
    if (!c.writing) writeNext(c);
  }

  // Writes one frame at a time, since overlapping async_write calls on one socket could mix their
  // bytes. Each completed write starts the next.
  void writeNext(Client& c) {
    if (c.closed) return;
    ClientPtr self = c.shared_from_this();
    if (c.outq.empty()) {
      c.writing = false;
      // An empty queue means that the error frame has been written, so a connection marked by
      // fatal can end here.
      if (c.closeAfterFlush) closeClient(self);
      return;
    }
    c.writing = true;
    // The buffer points into the front frame, which is therefore removed only in the handler.
    asio::async_write(c.sock, asio::buffer(c.outq.front()), [this, self](const asio::error_code& ec, size_t) {
      if (self->closed) return;
      if (ec) {
        closeClient(self);
        return;
      }
      self->outBytes -= self->outq.front().size();
      self->outq.pop_front();
      writeNext(*self);
    });
  }

  // Ends a connection and gives its messages back to the channel. Calling it twice is harmless, as
  // the second call returns at once.
  void closeClient(const ClientPtr& c) {
    if (c->closed) return;
    // Set first, so that send and pump already pass over this client during the steps below.
    c->closed = true;
    asio::error_code ec;
    c->hbTimer.cancel();
    // Errors are ignored here because the peer may have closed its side already.
    c->sock.shutdown(tcp::socket::shutdown_both, ec);
    c->sock.close(ec);
    if (Channel* ch = c->sub) {
      // Out of the list before pump runs, so the returned messages go to other clients.
      std::erase(ch->clients, c.get());
      // Whatever it held in flight goes back to the channel now.
      for (auto it = ch->inflight.begin(); it != ch->inflight.end();) {
        if (it->second.client == c.get()) {
          ch->queue.push_back(std::move(it->second.msg));
          ++ch->requeued;
          it = ch->inflight.erase(it);
        } else {
          ++it;
        }
      }
      c->sub = nullptr;
      // The last client of an ephemeral channel takes the channel with it, including the messages
      // just put back.
      if (ch->clients.empty() && isEphemeral(ch->name)) {
        std::string name = ch->name;  // the key must outlive the node it names
        ch->topic->channels.erase(name);
      } else {
        pump(*ch);
      }
    }
    // Drops only the set's share; handlers still pending hold the client until they have run.
    clients.erase(c);
  }

  // Queues the error behind earlier output and lets writeNext close the connection when all of it
  // is out. process and readMore stop at the flag, so commands that follow are ignored.
  void fatal(Client& c, const std::string& code, const std::string& text) {
    send(c, frame(1, code + " " + text));
    c.closeAfterFlush = true;
    if (!c.writing) writeNext(c);
  }

  // Runs each complete command in the input buffer. `pos` marks the end of the last one; an
  // incomplete command breaks out without moving it and is parsed afresh when more bytes arrive.
  // `line` and `body` point into the buffer, so it must not change before the loop ends.
  void process(const ClientPtr& cp) {
    Client& c = *cp;
    size_t pos = 0;
    while (!c.closed && !c.closeAfterFlush) {
      if (!c.gotMagic) {
        // The magic is four bytes and comes once, before the first command.
        if (c.in.size() - pos < 4) break;
        if (std::string_view(c.in).substr(pos, 4) != "  V2") {
          fatal(c, "E_BAD_PROTOCOL", "client sent invalid protocol version");
          break;
        }
        c.gotMagic = true;
        pos += 4;
        continue;
      }
      size_t nl = c.in.find('\n', pos);
      if (nl == std::string::npos) {
        // Without this limit a client that sends no newline could grow the buffer without end.
        if (c.in.size() - pos > kMaxLine) fatal(c, "E_INVALID", "command line too long");
        break;
      }
      std::string_view line(c.in.data() + pos, nl - pos);
      if (line.size() > kMaxLine) {
        fatal(c, "E_INVALID", "command line too long");
        break;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::vector<std::string> params;
      // `<=` yields at least one entry even for an empty line, so params[0] exists. "PUB a" gives
      // "PUB" and "a"; two spaces in a row give an empty parameter.
      for (size_t s = 0; s <= line.size();) {
        size_t e = line.find(' ', s);
        if (e == std::string_view::npos) e = line.size();
        params.emplace_back(line.substr(s, e - s));
        s = e + 1;
      }
      const std::string& cmd = params[0];
      size_t consumed = nl + 1;
      std::string_view body;
      bool hasBody = cmd == "IDENTIFY" || cmd == "PUB" || cmd == "MPUB" || cmd == "DPUB" || cmd == "AUTH";
      if (hasBody) {
        if (c.in.size() < consumed + 4) break;
        // The size is checked before the body has arrived, so one that is too large is refused
        // without being buffered.
        uint32_t size = getU32(c.in.data() + consumed);
        if (cmd == "PUB" || cmd == "DPUB") {
          if (size == 0) {
            fatal(c, "E_BAD_MESSAGE", cmd + " invalid message body size 0");
            break;
          }
          if (size > opt.maxMsgSize) {
            fatal(c, "E_BAD_MESSAGE",
                  cmd + " message too big " + std::to_string(size) + " > " + std::to_string(opt.maxMsgSize));
            break;
          }
        } else if (size == 0 || size > opt.maxBodySize) {
          fatal(c, "E_BAD_BODY", cmd + " invalid body size " + std::to_string(size));
          break;
        }
        if (c.in.size() < consumed + 4 + size) break;
        body = std::string_view(c.in.data() + consumed + 4, size);
        // Line, size field and body together: "PUB t" and its newline with a 5-byte body take 6 +
        // 4 + 5 = 15 bytes.
        consumed += 4 + size;
      }
      try {
        exec(cp, params, body);
      } catch (const Fatal& f) {
        fatal(c, f.code, f.text);
      }
      pos = consumed;
    }
    // Removes what was consumed in one step, now that nothing points into the buffer.
    if (!c.closed) c.in.erase(0, pos);
  }

  // `n` counts the command word too, so SUB with a topic and a channel needs 3.
  void need(const std::vector<std::string>& p, size_t n, const std::string& cmd) {
    if (p.size() < n) throw Fatal{"E_INVALID", cmd + " insufficient number of parameters"};
  }

  // The client must be subscribed. An id held by another client counts as not found, so no client
  // can settle another's message.
  InFlight* findInFlight(Client& c, const std::string& id) {
    auto it = c.sub->inflight.find(id);
    if (it == c.sub->inflight.end() || it->second.client != &c) return nullptr;
    return &it->second;
  }

  // Runs one command line (`p`: the command and its parameters) with its body. Throws Fatal for an
  // error that ends the connection.
  void exec(const ClientPtr& cp, const std::vector<std::string>& p, std::string_view body) {
    Client& c = *cp;
    const std::string& cmd = p[0];
    // Its arrival has already refreshed lastRecv in readMore, which is all a client needs to
    // answer a heartbeat.
    if (cmd == "NOP") return;
    if (cmd == "IDENTIFY") return identify(cp, body);
    if (cmd == "SUB") return subscribe(c, p);
    if (cmd == "RDY") return ready(c, p);
    if (cmd == "FIN" || cmd == "REQ" || cmd == "TOUCH") return settle(c, p);
    if (cmd == "PUB" || cmd == "DPUB") return publishOne(c, p, body);
    if (cmd == "MPUB") return publishMany(c, p, body);
    if (cmd == "CLS") return startClose(c);
    if (cmd == "AUTH") throw Fatal{"E_AUTH_DISABLED", "AUTH disabled"};
    std::string shown = cmd.size() > 32 ? cmd.substr(0, 32) + "..." : cmd;
    throw Fatal{"E_INVALID", "invalid command " + shown};
  }

  // Sets `out` from the integer member `key` of an IDENTIFY body; false when it is absent or null.
  static bool identifyNumber(const nlohmann::json& j, const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return false;
    // A fraction or a quoted number ends the connection instead of being converted.
    if (!it->is_number_integer()) throw Fatal{"E_BAD_BODY", std::string("IDENTIFY ") + key + " is not a number"};
    out = it->get<int64_t>();
    return true;
  }

  // Sets `out` from the string member `key` of an IDENTIFY body when it has one.
  static void identifyText(const nlohmann::json& j, const char* key, std::string& out) {
    // A value of another type is passed over silently, unlike in identifyNumber.
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) out = it->get<std::string>();
  }

  // IDENTIFY: the client's heartbeat interval, message timeout and names; answered with the
  // negotiated settings when it asks for feature negotiation, otherwise "OK".
  void identify(const ClientPtr& cp, std::string_view body) {
    Client& c = *cp;
    if (c.identified) throw Fatal{"E_INVALID", "cannot IDENTIFY in current state"};
    // The last argument turns parse exceptions off; bad JSON comes back as a discarded value
    // instead.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw Fatal{"E_BAD_BODY", "IDENTIFY failed to decode JSON body"};
    int64_t v = 0;
    if (identifyNumber(j, "heartbeat_interval", v)) {
      // -1 turns heartbeats off and 0 asks for the daemon's default. Anything else must lie
      // between 1000 ms and the configured maximum.
      if (v == -1) {
        c.hb = ms(0);
      } else if (v == 0) {
        c.hb = opt.heartbeatInterval;
      } else if (v < 1000 || v > opt.maxHeartbeatInterval.count()) {
        throw Fatal{"E_BAD_BODY", "IDENTIFY heartbeat interval (" + std::to_string(v) + ") is invalid"};
      } else {
        c.hb = ms(v);
      }
    }
    // Zero or absent keeps the timeout that was set when the connection was accepted.
    if (identifyNumber(j, "msg_timeout", v) && v != 0) {
      if (v < 1000 || v > opt.maxMsgTimeout.count()) {
        throw Fatal{"E_BAD_BODY", "IDENTIFY msg timeout (" + std::to_string(v) + ") is invalid"};
      }
      c.msgTimeout = ms(v);
    }
    identifyText(j, "client_id", c.clientId);
    identifyText(j, "hostname", c.hostname);
    identifyText(j, "user_agent", c.userAgent);
    int64_t outputBufferSize = 16384, outputBufferTimeout = 250;
    identifyNumber(j, "output_buffer_size", outputBufferSize);
    identifyNumber(j, "output_buffer_timeout", outputBufferTimeout);
    c.identified = true;
    // The running timer still has the old interval, so it is started again with the one just
    // agreed.
    armHeartbeat(cp);
    auto fn = j.find("feature_negotiation");
    if (fn != j.end() && fn->is_boolean() && fn->get<bool>()) {
      send(c, frame(0, negotiatedFeatures(c, outputBufferSize, outputBufferTimeout).dump()));
    } else {
      send(c, frame(0, "OK"));
    }
  }

  // The answer to an IDENTIFY that asks for feature negotiation.
  nlohmann::json negotiatedFeatures(const Client& c, int64_t outputBufferSize, int64_t outputBufferTimeout) const {
    return {
        {"max_rdy_count", opt.maxRdyCount},
        {"version", kVersion},
        {"max_msg_timeout", int64_t(opt.maxMsgTimeout.count())},
        {"msg_timeout", int64_t(c.msgTimeout.count())},
        {"tls_v1", false},
        {"deflate", false},
        {"deflate_level", 6},
        {"max_deflate_level", 6},
        {"snappy", false},
        {"sample_rate", 0},
        {"auth_required", false},
        {"output_buffer_size", outputBufferSize},
        {"output_buffer_timeout", outputBufferTimeout},
    };
  }

  // SUB topic channel: the client joins the channel, made with its topic when new.
  void subscribe(Client& c, const std::vector<std::string>& p) {
    // A connection joins one channel in its lifetime; after CLS it cannot join another.
    if (c.sub != nullptr || c.cls) throw Fatal{"E_INVALID", "cannot SUB in current state"};
    need(p, 3, "SUB");
    if (!validName(p[1])) throw Fatal{"E_BAD_TOPIC", "SUB topic name \"" + p[1] + "\" is not valid"};
    if (!validName(p[2])) throw Fatal{"E_BAD_CHANNEL", "SUB channel name \"" + p[2] + "\" is not valid"};
    // Both names are checked by now, so a bad channel name does not leave a new topic behind.
    Channel& ch = channel(topic(p[1]), p[2]);
    ch.clients.push_back(&c);
    c.sub = &ch;
    // No message follows yet, because `rdy` is 0 until the client sends RDY.
    send(c, frame(0, "OK"));
  }

  // RDY [count]: how many messages the client takes in flight at once (1 when no count is given).
  void ready(Client& c, const std::vector<std::string>& p) {
    // Ignored after CLS, so the count stays at the 0 that startClose set.
    if (c.cls) return;
    if (c.sub == nullptr) throw Fatal{"E_INVALID", "cannot RDY in current state"};
    int64_t n = 1;
    if (p.size() > 1 && !parseInt(p[1], n)) throw Fatal{"E_INVALID", "RDY could not parse count " + p[1]};
    if (n < 0 || n > opt.maxRdyCount) {
      throw Fatal{"E_INVALID", "RDY count " + std::to_string(n) + " out of range 0-" + std::to_string(opt.maxRdyCount)};
    }
    // The count is a ceiling, not an addition: RDY 5 with 3 in flight lets 2 more out. A count
    // below the present number takes nothing back.
    c.rdy = n;
    pump(*c.sub);
  }

  // FIN id, REQ id timeout, TOUCH id: a message the client holds in flight is finished, put back
  // (after the timeout, in milliseconds) or given a new deadline. An id not in flight for this
  // client is answered with an error that keeps the connection.
  void settle(Client& c, const std::vector<std::string>& p) {
    const std::string& cmd = p[0];
    if (c.sub == nullptr) throw Fatal{"E_INVALID", "cannot " + cmd + " in current state"};
    need(p, cmd == "REQ" ? 3 : 2, cmd);
    const std::string& id = p[1];
    if (id.size() != 16) throw Fatal{"E_INVALID", "Invalid Message ID"};
    int64_t timeout = 0;
    if (cmd == "REQ") {
      if (!parseInt(p[2], timeout)) throw Fatal{"E_INVALID", "REQ could not parse timeout " + p[2]};
      // A delay out of range is moved to the nearest limit, so -5 becomes 0, whereas DPUB refuses
      // such a value.
      timeout = std::clamp<int64_t>(timeout, 0, opt.maxReqTimeout.count());
    }
    InFlight* f = findInFlight(c, id);
    if (f == nullptr) {
      send(c, frame(1, "E_" + cmd + "_FAILED " + cmd + " " + id + " failed ID not in flight"));
      return;
    }
    Channel& ch = *c.sub;
    if (cmd == "TOUCH") {
      // Counts from now with this client's own timeout, not from the old deadline.
      f->deadline = Clock::now() + c.msgTimeout;
      return;
    }
    // Taken out before the erase destroys the entry. For FIN nobody keeps it, so the message is
    // gone when the method returns.
    MsgPtr m = std::move(f->msg);
    ch.inflight.erase(id);
    --c.inflight;
    if (cmd == "REQ") {
      ++ch.requeued;
      m->deferMs = timeout;
      put(ch, std::move(m));
    }
    // FIN and a delayed REQ free a slot without queueing anything, so waiting messages must be
    // offered here.
    pump(ch);
  }

  // PUB topic, DPUB topic delay: one message, DPUB's held back for the delay in milliseconds.
  void publishOne(Client& c, const std::vector<std::string>& p, std::string_view body) {
    const std::string& cmd = p[0];
    need(p, cmd == "DPUB" ? 3 : 2, cmd);
    if (!validName(p[1])) throw Fatal{"E_BAD_TOPIC", cmd + " topic name \"" + p[1] + "\" is not valid"};
    int64_t deferMs = 0;
    if (cmd == "DPUB") {
      if (!parseInt(p[2], deferMs)) throw Fatal{"E_INVALID", "DPUB could not parse timeout " + p[2]};
      if (deferMs < 0 || deferMs > opt.maxReqTimeout.count()) {
        throw Fatal{"E_INVALID", "DPUB timeout " + std::to_string(deferMs) + " out of range 0-" +
                                     std::to_string(opt.maxReqTimeout.count())};
      }
    }
    // Checked before the topic is looked up, so a refused publish creates nothing; being Fatal, it
    // also ends the connection.
    if (refusePublish)
      throw Fatal{cmd == "PUB" ? "E_PUB_FAILED" : "E_DPUB_FAILED", cmd + " failed: refused for a test"};
    publish(topic(p[1]), newMsg(std::string(body), deferMs));
    send(c, frame(0, "OK"));
  }

  // MPUB topic: a body of a message count and that many sized messages, all published or none.
  void publishMany(Client& c, const std::vector<std::string>& p, std::string_view body) {
    need(p, 2, "MPUB");
    if (!validName(p[1])) throw Fatal{"E_BAD_TOPIC", "MPUB topic name \"" + p[1] + "\" is not valid"};
    if (body.size() < 4) throw Fatal{"E_BAD_BODY", "MPUB invalid message count"};
    uint32_t count = getU32(body.data());
    // A message takes at least 5 bytes, 4 of size and 1 of body. A 14-byte body can hold two, as
    // 14 / 5 = 2, so a count of 3 is refused before the loop.
    if (count == 0 || count > body.size() / 5) throw Fatal{"E_BAD_BODY", "MPUB invalid message count"};
    // Collected first and published only when the whole body has proved valid, so an error in a
    // later message leaves none published.
    std::vector<std::string_view> msgs;
    size_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
      // `at` never passes the end of the body, so the unsigned subtraction cannot wrap.
      if (body.size() - at < 4) throw Fatal{"E_BAD_BODY", "MPUB body shorter than its messages"};
      uint32_t size = getU32(body.data() + at);
      at += 4;
      if (size == 0) throw Fatal{"E_BAD_MESSAGE", "MPUB invalid message body size 0"};
      if (size > opt.maxMsgSize) throw Fatal{"E_BAD_MESSAGE", "MPUB message too big " + std::to_string(size)};
      if (body.size() - at < size) throw Fatal{"E_BAD_BODY", "MPUB body shorter than its messages"};
      msgs.push_back(body.substr(at, size));
      at += size;
    }
    Topic& t = topic(p[1]);
    for (auto m : msgs) publish(t, newMsg(std::string(m), 0));
    send(c, frame(0, "OK"));
  }

  // CLS: nothing more is delivered to the client; answered with CLOSE_WAIT.
  void startClose(Client& c) {
    if (c.sub == nullptr || c.cls) throw Fatal{"E_INVALID", "cannot CLS in current state"};
    c.cls = true;
    // The subscription stays, so the client can still finish or requeue what it has in flight.
    c.rdy = 0;
    send(c, frame(0, "CLOSE_WAIT"));
  }

  // ---- HTTP ----

  // Bounded: the listen thread sets itself running as soon as it is scheduled.
  void waitHttpRunning() {
    // At most 5000 waits of 1 ms, so about five seconds or somewhat more.
    for (int i = 0; i < 5000 && !http.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Runs `f` on the io thread and returns its result, or throws after five seconds. The task is
  // shared because it can still run after the caller has given up, so `f` should own what it
  // captures. Calling this from the io thread would make it wait for itself.
  template <class F>
  auto onIo(F f) -> decltype(f()) {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto fut = task->get_future();
    asio::post(io, [task] { (*task)(); });
    if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) throw std::runtime_error("daemon busy");
    return fut.get();
  }

  static void json(httplib::Response& res, int status, const nlohmann::json& j) {
    res.status = status;
    res.set_content(j.dump(), "application/json; charset=utf-8");
  }

  void routes() {
    addInfoRoutes();
    addLookupRoutes();
    addPublishRoute();
    addStatsRoute();
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      // Fills in only an empty body, so the messages set by the routes are kept.
      if (res.body.empty()) json(res, res.status, {{"message", res.status == 404 ? "NOT_FOUND" : "ERROR"}});
    });
    // Turns the exception of an onIo that timed out into an answer with status 503.
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      json(res, 503, {{"message", "DAEMON_BUSY"}});
    });
  }

  // /ping, /info and /topics.
  void addInfoRoutes() {
    http.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("OK", "text/plain"); });
    // These values are set before the HTTP thread starts, so they are read directly and the route
    // answers even while the io thread is stalled.
    http.Get("/info", [this](const httplib::Request&, httplib::Response& res) {
      json(res, 200,
           {{"version", kVersion},
            {"broadcast_address", broadcast},
            {"hostname", hostname},
            {"tcp_port", tcpPort},
            {"http_port", httpPort}});
    });
    http.Get("/topics", [this](const httplib::Request&, httplib::Response& res) {
      auto names = onIo([this] {
        std::vector<std::string> out;
        for (auto& [n, t] : topics) out.push_back(n);
        return out;
      });
      json(res, 200, {{"topics", names}});
    });
  }

  // /lookup?topic= (the topic's channels and this daemon as its producer) and /channels?topic=.
  void addLookupRoutes() {
    auto lookup = [this](const httplib::Request& req, httplib::Response& res, bool channelsOnly) {
      if (!req.has_param("topic")) return json(res, 400, {{"message", "MISSING_ARG_TOPIC"}});
      std::string name = req.get_param_value("topic");
      // Uses find and not topic(), so asking about an unknown name does not create it. The list is
      // copied out, as the channels belong to the io thread.
      auto found = onIo([this, name]() -> std::optional<std::vector<std::string>> {
        auto it = topics.find(name);
        if (it == topics.end()) return std::nullopt;
        std::vector<std::string> chs;
        for (auto& [n, ch] : it->second->channels) chs.push_back(n);
        return chs;
      });
      if (!found) return json(res, 404, {{"message", "TOPIC_NOT_FOUND"}});
      nlohmann::json out = {{"channels", *found}};
      if (!channelsOnly) {
        out["producers"] = nlohmann::json::array({{
            {"remote_address", joinHostPort(tcpHost, tcpPort)},
            {"hostname", hostname},
            {"broadcast_address", broadcast},
            {"tcp_port", tcpPort},
            {"http_port", httpPort},
            {"version", kVersion},
        }});
      }
      json(res, 200, out);
    };
    http.Get("/lookup", [lookup](const httplib::Request& req, httplib::Response& res) { lookup(req, res, false); });
    http.Get("/channels", [lookup](const httplib::Request& req, httplib::Response& res) { lookup(req, res, true); });
  }

  // POST /pub?topic=[&defer=]: the request body as one message.
  void addPublishRoute() {
    http.Post("/pub", [this](const httplib::Request& req, httplib::Response& res) {
      if (!req.has_param("topic")) return json(res, 400, {{"message", "MISSING_ARG_TOPIC"}});
      std::string name = req.get_param_value("topic");
      if (!validName(name)) return json(res, 400, {{"message", "INVALID_TOPIC"}});
      if (req.body.empty()) return json(res, 400, {{"message", "MSG_EMPTY"}});
      if (req.body.size() > opt.maxMsgSize) return json(res, 413, {{"message", "MSG_TOO_BIG"}});
      int64_t deferMs = 0;
      if (req.has_param("defer")) {
        if (!parseInt(req.get_param_value("defer"), deferMs) || deferMs < 0 || deferMs > opt.maxReqTimeout.count()) {
          return json(res, 400, {{"message", "INVALID_DEFER"}});
        }
      }
      // The task owns the name and body because it may run after the request is gone; `mutable`
      // lets it move the body into the message.
      onIo([this, name, deferMs, body = req.body]() mutable {
        publish(topic(name), newMsg(std::move(body), deferMs));
        return 0;
      });
      res.set_content("OK", "text/plain");
    });
  }

  // The shape of a real daemon's /stats?format=json (optionally narrowed by topic and channel):
  // each channel lists the clients connected to it now, with what they sent in IDENTIFY.
  void addStatsRoute() {
    http.Get("/stats", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string onlyTopic = req.has_param("topic") ? req.get_param_value("topic") : "";
      const std::string onlyChannel = req.has_param("channel") ? req.get_param_value("channel") : "";
      json(res, 200,
           {{"version", kVersion},
            {"health", "OK"},
            {"start_time", startTime},
            {"topics", topicsJson(statsOnIo(), onlyTopic, onlyChannel)},
            {"producers", nlohmann::json::array()}});
    });
  }

  // The "topics" list of /stats from a snapshot; an empty filter keeps everything.
  static nlohmann::json topicsJson(const std::vector<ChannelStats>& snap, const std::string& onlyTopic,
                                   const std::string& onlyChannel) {
    // Groups the flat snapshot by topic; the map also puts the topics in name order.
    std::map<std::string, nlohmann::json> byTopic;
    for (auto& s : snap) {
      if (!onlyTopic.empty() && s.topic != onlyTopic) continue;
      auto& t = byTopic[s.topic];
      // A topic seen for the first time starts as a null value and gets its fixed fields here.
      if (t.is_null()) {
        t = {{"topic_name", s.topic},
             {"depth", 0},
             {"message_count", 0},
             {"paused", false},
             {"channels", nlohmann::json::array()}};
      }
      // The entry without a channel name stands for the topic itself and gives its depth.
      if (s.channel.empty()) {
        t["depth"] = s.depth;
        continue;
      }
      // Only the channel is left out; its topic is still listed, perhaps with no channels.
      if (!onlyChannel.empty() && s.channel != onlyChannel) continue;
      t["channels"].push_back(channelJson(s));
    }
    nlohmann::json topicsJ = nlohmann::json::array();
    for (auto& [n, t] : byTopic) topicsJ.push_back(t);
    return topicsJ;
  }

  // One channel of /stats, with its clients.
  static nlohmann::json channelJson(const ChannelStats& s) {
    nlohmann::json cl = nlohmann::json::array();
    for (const auto& c : s.clientList) {
      cl.push_back({{"client_id", c.clientId},
                    {"hostname", c.hostname},
                    {"user_agent", c.userAgent},
                    {"version", "V2"},
                    {"remote_address", c.remoteAddress},
                    {"state", 3},
                    {"ready_count", c.readyCount},
                    {"in_flight_count", c.inFlight},
                    {"connect_ts", c.connectTs}});
    }
    return {{"channel_name", s.channel},     {"depth", s.depth},
            {"in_flight_count", s.inFlight}, {"paused", false},
            {"client_count", s.clients},     {"requeue_count", s.requeued},
            {"timeout_count", s.timedOut},   {"clients", cl}};
  }

  // Topics without channels appear with an empty channel name and their kept depth.
  std::vector<ChannelStats> statsOnIo() {
    return onIo([this] {
      std::vector<ChannelStats> out;
      for (auto& [tn, t] : topics) {
        ChannelStats ts;
        ts.topic = tn;
        ts.depth = t->pending.size();
        out.push_back(ts);
        for (auto& [cn, ch] : t->channels) {
          ChannelStats s;
          s.topic = tn;
          s.channel = cn;
          // Delayed messages count towards the depth; those in flight are reported separately.
          s.depth = ch->queue.size() + ch->deferred.size();
          s.inFlight = ch->inflight.size();
          s.clients = ch->clients.size();
          for (const Client* c : ch->clients) {
            // connectedAt is on the steady clock, which has no calendar date, so the connection's
            // age is taken from the present wall time: 90 s of age at second 1000 gives 910.
            s.clientList.push_back(ClientStats{
                c->clientId, c->hostname, c->userAgent, c->remoteAddress, c->rdy, c->inflight,
                std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch() -
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - c->connectedAt))
                    .count()});
          }
          s.requeued = ch->requeued;
          s.timedOut = ch->timedOut;
          out.push_back(s);
        }
      }
      return out;
    });
  }
};

Daemon::Daemon(Options o) : impl_(std::make_unique<Impl>()) { impl_->opt = std::move(o); }

// Stop does nothing when the daemon never started or has stopped, so an explicit Stop before
// destruction is fine.
Daemon::~Daemon() { Stop(); }

// Parses both addresses and binds both ports before any thread exists, so failures reach the
// caller as exceptions with nothing running. It can succeed only once per object.
void Daemon::Start() {
  Impl& d = *impl_;
  if (d.started) throw std::runtime_error("daemon already started");
  uint16_t tport = 0, hport = 0;
  if (!splitHostPort(d.opt.tcpAddress, d.tcpHost, tport)) {
    throw std::runtime_error("invalid TCP address " + d.opt.tcpAddress);
  }
  if (!splitHostPort(d.opt.httpAddress, d.httpHost, hport)) {
    throw std::runtime_error("invalid HTTP address " + d.opt.httpAddress);
  }
  char hn[256] = {};
  gethostname(hn, sizeof hn - 1);
  d.hostname = hn;
  try {
    tcp::endpoint ep(asio::ip::make_address(d.tcpHost), tport);
    d.acceptor = std::make_unique<tcp::acceptor>(d.io, ep, true);
  } catch (const std::exception& e) {
    throw std::runtime_error("listen tcp " + d.opt.tcpAddress + ": " + e.what());
  }
  // Asked from the socket, since a configured port of 0 has been replaced by the one the system
  // chose.
  d.tcpPort = d.acceptor->local_endpoint().port();
  d.broadcast = d.opt.broadcastAddress.empty() ? d.tcpHost : d.opt.broadcastAddress;
  d.http.set_payload_max_length(d.opt.maxBodySize);
  d.routes();
  int bound = hport == 0 ? d.http.bind_to_any_port(d.httpHost) : (d.http.bind_to_port(d.httpHost, hport) ? hport : -1);
  if (bound <= 0) {
    // Gives the TCP port back when the HTTP one cannot be bound.
    d.acceptor.reset();
    throw std::runtime_error("listen http " + d.opt.httpAddress + ": cannot bind");
  }
  d.httpPort = uint16_t(bound);
  d.started = true;
  // The first accept and scan are set up before the io thread runs, so they do not race with it.
  d.accept();
  d.armScan();
  d.ioThread = std::thread([&d] { d.io.run(); });
  d.httpThread = std::thread([&d] { d.http.listen_after_bind(); });
  // httplib's stop() is a no-op until the listen loop runs: a Stop right after Start would
  // otherwise leave that thread serving forever.
  d.waitHttpRunning();
}

// Blocks the io thread, so connections stay open but nothing is read, delivered or scanned, and
// onIo calls time out. A second call while stalled does nothing.
void Daemon::Stall() {
  Impl& d = *impl_;
  {
    std::lock_guard lk(d.stallMu);
    if (d.stalled) return;
    d.stalled = true;
  }
  asio::post(d.io, [&d] {
    std::unique_lock lk(d.stallMu);
    // The wait releases stallMu, so Resume can take it and clear the flag.
    d.stallCv.wait(lk, [&d] { return !d.stalled; });
  });
}

void Daemon::Resume() {
  Impl& d = *impl_;
  {
    std::lock_guard lk(d.stallMu);
    d.stalled = false;
  }
  d.stallCv.notify_all();
}

// The order matters: wake the io thread, end HTTP, then shut down the io side from its own thread.
void Daemon::Stop() {
  Impl& d = *impl_;
  if (!d.started || d.stopped) return;
  // A stalled io thread would not reach the shutdown task, and the join below would wait forever.
  Resume();
  d.waitHttpRunning();
  d.http.stop();
  // HTTP handlers may be waiting in onIo, so this thread is joined while the io thread still
  // serves them.
  if (d.httpThread.joinable()) d.httpThread.join();
  asio::post(d.io, [&d] {
    d.stopped = true;
    asio::error_code ec;
    d.acceptor->close(ec);
    d.scanTimer.cancel();
    // A copy, because closeClient erases from `clients` and would invalidate the loop's iterator.
    auto cs = d.clients;
    for (auto& c : cs) d.closeClient(c);
    // With the guard gone, io.run() returns once the cancelled handlers have run.
    d.work.reset();
  });
  d.ioThread.join();
  // The io thread has ended, so its data can be touched from here.
  d.topics.clear();
}

// Zero until Start has bound the port; afterwards the real one, even if 0 was configured.
uint16_t Daemon::TcpPort() const { return impl_->tcpPort; }
uint16_t Daemon::HttpPort() const { return impl_->httpPort; }
std::string Daemon::TcpAddr() const { return joinHostPort(impl_->tcpHost, impl_->tcpPort); }
std::string Daemon::HttpAddr() const { return joinHostPort(impl_->httpHost, impl_->httpPort); }

// Throws when the io thread does not answer within five seconds, as during a stall.
std::vector<ChannelStats> Daemon::Stats() const { return impl_->statsOnIo(); }

// Returns after the flag is set on the io thread, so PUB and DPUB commands run from then on see
// it.
void Daemon::RefusePublishes(bool refuse) {
  impl_->onIo([this, refuse] {
    impl_->refusePublish = refuse;
    return 0;
  });
}

}  // namespace tools::nsqd
