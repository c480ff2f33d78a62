/*
 * Runs one TCP connection to an NSQ daemon: it resolves and dials, sends the protocol magic with
 * IDENTIFY, then reads in a loop and passes the frames to the Delegate. Start comes first, and the
 * connection is ready once IDENTIFY has been answered. Work happens on the io thread except in
 * WriteAnyThread, so the write queue and its flags are guarded by wmu_. Pending handlers hold a
 * shared_ptr to the connection and check closed_ before they act, since Close can run while they
 * are still queued.
 */
#include "com/mq/conn.h"

#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstring>

#include "com/util/owner.h"

namespace com::mq {

namespace {

constexpr std::string_view kMagic = "  V2";

// The buffer starts zeroed and its last byte is not offered to gethostname, so the result is
// terminated even if the name was cut short.
std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  return buf;
}

}  // namespace

bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  std::string_view h, p;
  if (!addr.empty() && addr.front() == '[') {
    auto end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') return false;
    h = addr.substr(1, end - 1);
    p = addr.substr(end + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = addr.substr(0, colon);
    p = addr.substr(colon + 1);
    // An IPv6 address without brackets is refused, because its last group can't be told from a
    // port: "::1:4150" leaves "::1" as the host, which still contains a colon.
    if (h.find(':') != std::string_view::npos) return false;
  }
  // At most five digits, so the sum below stays within 99999 and can't overflow.
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  host.assign(h.empty() ? "127.0.0.1" : h);
  port.assign(p);
  return true;
}

// The delegate is kept as a plain pointer and not owned, so it has to stay alive until onClose has
// run.
Conn::Conn(asio::io_context& io, std::string addr, const Config& cfg, Delegate* d)
    : io_(io),
      addr_(std::move(addr)),
      cfg_(cfg),
      d_(d),
      resolver_(io),
      sock_(io),
      dialTimer_(io),
      readTimer_(io),
      writeTimer_(io) {}

// The object must already be held by a shared_ptr, as shared_from_this needs one.
void Conn::Start() {
  ASSERT_ON_TASK(&io_, "the connection's io thread");
  std::string host, port;
  if (!SplitHostPort(addr_, host, port)) {
    Close("invalid address " + addr_);
    return;
  }
  auto self = shared_from_this();
  // One deadline for resolving, connecting and the answer to IDENTIFY: it is cancelled only when
  // that answer arrives or the connection closes.
  dialTimer_.expires_after(cfg_.dialTimeout);
  dialTimer_.async_wait([self](const asio::error_code& ec) {
    if (!ec && !self->ready_ && !self->closed_) self->Close("dial tcp " + self->addr_ + ": i/o timeout");
  });
  resolver_.async_resolve(host, port, [self](const asio::error_code& ec, asio::ip::tcp::resolver::results_type res) {
    if (self->closed_) return;
    if (ec) {
      self->Close("dial tcp " + self->addr_ + ": " + ec.message());
      return;
    }
    asio::async_connect(self->sock_, res, [self](const asio::error_code& ec2, const asio::ip::tcp::endpoint&) {
      if (self->closed_) return;
      if (ec2) {
        self->Close("dial tcp " + self->addr_ + ": " + ec2.message());
        return;
      }
      self->onConnected();
    });
  });
}

std::string Conn::identifyBody() const {
  std::string host = cfg_.hostname.empty() ? hostName() : cfg_.hostname;
  // The default client id is the host name up to its first dot, "game7" for "game7.example".
  // Without a dot, find returns npos and substr keeps the whole name.
  std::string id = cfg_.clientId.empty() ? host.substr(0, host.find('.')) : cfg_.clientId;
  nlohmann::json j = {
      {"client_id", id},
      {"hostname", host},
      {"user_agent", cfg_.userAgent},
      {"feature_negotiation", true},
      {"heartbeat_interval", cfg_.heartbeatInterval.count() > 0 ? int64_t(cfg_.heartbeatInterval.count()) : -1},
      {"output_buffer_size", cfg_.outputBufferSize},
      {"output_buffer_timeout", int64_t(cfg_.outputBufferTimeout.count())},
      {"tls_v1", false},
      {"snappy", false},
      {"deflate", false},
      {"sample_rate", 0},
  };
  if (cfg_.msgTimeout.count() > 0) j["msg_timeout"] = int64_t(cfg_.msgTimeout.count());
  return j.dump();
}

void Conn::onConnected() {
  asio::error_code ec;
  sock_.set_option(asio::ip::tcp::no_delay(true), ec);
  {
    std::lock_guard lk(wmu_);
    wfd_ = sock_.native_handle();
  }
  std::string body = identifyBody();
  std::string out(kMagic);
  out += "IDENTIFY\n";
  uint32_t n = uint32_t(body.size());
  // The body length as four big-endian bytes, so 300 becomes 00 00 01 2C.
  char sz[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  out.append(sz, 4);
  out += body;
  Write(std::move(out));
  // Has to be set before watchReads, which computes its first deadline from it.
  lastRead_ = std::chrono::steady_clock::now();
  watchReads();
  readMore();
}

// The read and write deadlines are watchdogs that wake once per timeout, not timers re-armed per
// read or write: re-arming costs a cancelled wait and often a system call on every message.
void Conn::watchReads() {
  auto self = shared_from_this();
  // With a 60 s timeout and a last read at second 50, the wake-up at second 60 finds only 10 s of
  // silence and sets the next one for second 110.
  readTimer_.expires_at(lastRead_ + cfg_.readTimeout);
  readTimer_.async_wait([self](const asio::error_code& ec) {
    if (ec || self->closed_) return;
    if (std::chrono::steady_clock::now() - self->lastRead_ >= self->cfg_.readTimeout) {
      self->Close("read tcp " + self->addr_ + ": i/o timeout");
      return;
    }
    self->watchReads();
  });
}

void Conn::watchWrites() {
  // One wait at a time: setting the timer's expiry again would cancel the wait that is already
  // pending.
  if (writeWatched_) return;
  writeWatched_ = true;
  auto self = shared_from_this();
  writeTimer_.expires_at(writeStart_ + cfg_.writeTimeout);
  writeTimer_.async_wait([self](const asio::error_code& ec) {
    self->writeWatched_ = false;
    if (ec || self->closed_ || !self->ioWriting_) return;  // idle: the next write watches again
    if (std::chrono::steady_clock::now() - self->writeStart_ >= self->cfg_.writeTimeout) {
      self->Close("write tcp " + self->addr_ + ": i/o timeout");
      return;
    }
    self->watchWrites();
  });
}

void Conn::readMore() {
  if (closed_) return;
  std::span<char> room = reader_.Space();
  auto self = shared_from_this();
  sock_.async_read_some(asio::buffer(room.data(), room.size()), [self](const asio::error_code& ec, size_t n) {
    if (self->closed_) return;
    self->lastRead_ = std::chrono::steady_clock::now();
    if (ec) {
      self->Close(ec == asio::error::eof ? "connection closed by the daemon" : "read: " + ec.message());
      return;
    }
    self->reader_.Filled(n);
    self->parseFrames();
    if (self->closed_) return;
    // Called once per read, after all complete frames in it, so the delegate can do work per batch
    // instead of per message.
    self->d_->onFramesDone(*self);
    self->readMore();
  });
}

void Conn::parseFrames() {
  Frame f;
  std::string why;
  // Handling a frame can close the connection, so closed_ is checked again before the next one.
  while (!closed_) {
    switch (reader_.Next(&f, &why)) {
      case FrameReader::Status::More:
        return;
      case FrameReader::Status::Broken:
        Close(why);
        return;
      case FrameReader::Status::Frame:
        // The frame stays valid: nothing moves the reader's buffer until this parse is over.
        handleFrame(f);
        break;
    }
  }
}

void Conn::handleFrame(const Frame& f) {
  // Passing ready_ lets the answer to IDENTIFY be told from later responses.
  Incoming in = Interpret(f, ready_);
  switch (in.kind) {
    case Incoming::Kind::Heartbeat:
      Write("NOP\n");
      return;
    case Incoming::Kind::Identified:
      ready_ = true;
      dialTimer_.cancel();
      d_->onReady(*this);
      return;
    case Incoming::Kind::Response:
      d_->onResponse(*this, in.data);
      return;
    case Incoming::Kind::Error:
      d_->onErrorFrame(*this, in.data);
      return;
    case Incoming::Kind::Message:
      d_->onMessage(*this, std::move(in.msg));
      return;
    case Incoming::Kind::Close:
      Close(in.why);
      return;
  }
}

void Conn::Write(std::string data) {
  ASSERT_ON_TASK(&io_, "the connection's io thread");
  {
    std::lock_guard lk(wmu_);
    if (wclosed_) return;
    outq_.push_back(std::move(data));
    // A write is already under way and will pick up the queue when it completes. Starting a second
    // one could mix the bytes of both on the stream.
    if (writing_) return;
    writing_ = true;
  }
  writeNext();
}

// Tries to send straight from the calling thread, which saves waking the io thread. That is
// allowed only while nothing is queued or being written; otherwise these bytes would overtake
// earlier ones.
void Conn::WriteAnyThread(std::string data) {
  std::unique_lock lk(wmu_);
  if (wclosed_) return;
  if (!writing_ && outq_.empty() && wfd_ >= 0) {
    // The flags keep the call from blocking while the lock is held, and keep a broken connection
    // from raising SIGPIPE.
    ssize_t n = ::send(wfd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == ssize_t(data.size())) return;
    // The rest (or all of it, on an error, which the io thread's write then reports) goes the
    // usual way.
    if (n > 0) data.erase(0, size_t(n));
  }
  outq_.push_back(std::move(data));
  if (writing_) return;
  writing_ = true;
  lk.unlock();
  asio::post(io_, [self = shared_from_this()] { self->writeNext(); });
}

// Writes everything queued in one gather write. Called with writing_ set. Runs on the io thread.
void Conn::writeNext() {
  {
    std::lock_guard lk(wmu_);
    if (closed_ || wclosed_ || outq_.empty()) {
      writing_ = false;
      return;
    }
    // sending_ is empty at this point, so the swap also empties the queue. It then owns the
    // strings that bufs_ points into, and they must not change until the write completes.
    sending_.swap(outq_);
  }
  bufs_.clear();
  for (const auto& b : sending_) bufs_.emplace_back(asio::buffer(b));
  auto self = shared_from_this();
  writeStart_ = std::chrono::steady_clock::now();
  ioWriting_ = true;
  watchWrites();
  asio::async_write(sock_, bufs_, [self](const asio::error_code& ec, size_t) {
    if (self->closed_) return;
    self->ioWriting_ = false;
    if (ec) {
      self->Close("write: " + ec.message());
      return;
    }
    self->sending_.clear();
    // Takes whatever was queued in the meantime. With nothing left, writing_ is cleared under the
    // lock, so the next caller starts a new write.
    self->writeNext();
  });
}

// Only the first call counts; its reason is the one reported.
void Conn::Close(const std::string& why) {
  ASSERT_ON_TASK(&io_, "the connection's io thread");
  if (closed_) return;
  closed_ = true;
  {
    // After this no other thread touches the socket; one in the middle of a send finishes first.
    std::lock_guard lk(wmu_);
    wclosed_ = true;
    wfd_ = -1;
    outq_.clear();
  }
  asio::error_code ec;
  resolver_.cancel();
  dialTimer_.cancel();
  readTimer_.cancel();
  writeTimer_.cancel();
  sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  // Reported from a fresh handler so that owners never see their own call re-entered.
  auto self = shared_from_this();
  asio::post(io_, [self, why] { self->d_->onClose(*self, why); });
}

}  // namespace com::mq
