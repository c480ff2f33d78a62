// A bare blocking NSQ TCP client over POSIX sockets: speaks the wire format byte for byte and
// nothing more. Used by tests (to drive the daemon and to fake misbehaving peers) and by the bus
// benchmark as its yardstick. Header-only; every wait is bounded by the timeout given.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tools::nsqd {

class RawClient {
 public:
  struct Frame {
    int type = -1;          // 0 response, 1 error, 2 message
    std::string data;       // whole frame data
    uint16_t attempts = 0;  // message frames
    std::string id;
    std::string body;
  };

  RawClient() = default;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { Close(); }

  // Connects to 127.0.0.1:port (or `host`) and sends the magic unless told not to.
  bool Connect(uint16_t port, bool magic = true, const char* host = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Close();
      return false;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return !magic || Send("  V2");
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }

  // One command line ("SUB t c"); the line end is added.
  bool Cmd(std::string_view line) { return Send(std::string(line) + "\n"); }

  // A command with a sized body (PUB, IDENTIFY, MPUB, DPUB).
  bool CmdBody(std::string_view line, std::string_view body) {
    std::string out(line);
    out += '\n';
    putU32(out, uint32_t(body.size()));
    out += body;
    return Send(out);
  }

  static std::string Pub(std::string_view topic, std::string_view body) {
    std::string out = "PUB " + std::string(topic) + "\n";
    putU32(out, uint32_t(body.size()));
    out += body;
    return out;
  }

  // Next frame, or nullopt on timeout or a closed connection.
  std::optional<Frame> Read(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!fill(4, deadline)) return std::nullopt;
    uint32_t size = getU32(buf_.data());
    if (size < 4 || size > (64u << 20)) return std::nullopt;
    if (!fill(4 + size, deadline)) return std::nullopt;
    Frame f;
    f.type = int(getU32(buf_.data() + 4));
    f.data.assign(buf_.data() + 8, size - 4);
    buf_.erase(0, 4 + size);
    if (f.type == 2 && f.data.size() >= 26) {
      f.attempts = uint16_t((uint8_t(f.data[8]) << 8) | uint8_t(f.data[9]));
      f.id = f.data.substr(10, 16);
      f.body = f.data.substr(26);
    }
    return f;
  }

  // Next frame that is not a heartbeat; heartbeats are answered with NOP.
  std::optional<Frame> ReadSkipHeartbeat(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto f = Read(left);
      if (!f) return f;
      if (f->type == 0 && f->data == "_heartbeat_") {
        Cmd("NOP");
        continue;
      }
      return f;
    }
  }

  // True when the peer closes the connection within the timeout (frames before that are dropped).
  bool WaitClosed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      buf_.clear();
      int r = readSome(deadline);
      if (r == 0) return true;
      if (r < 0) return false;
    }
  }

  int Fd() const { return fd_; }

 private:
  static void putU32(std::string& out, uint32_t v) {
    char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
  }
  static uint32_t getU32(const char* p) {
    return (uint32_t(uint8_t(p[0])) << 24) | (uint32_t(uint8_t(p[1])) << 16) | (uint32_t(uint8_t(p[2])) << 8) |
           uint32_t(uint8_t(p[3]));
  }
  // 1: read something, 0: closed, -1: timeout or error.
  int readSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return -1;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n == 0) return 0;
    if (n < 0) return errno == ECONNRESET ? 0 : -1;
    buf_.append(tmp, size_t(n));
    return 1;
  }
  bool fill(size_t n, std::chrono::steady_clock::time_point deadline) {
    while (buf_.size() < n) {
      if (readSome(deadline) != 1) return false;
    }
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

}  // namespace tools::nsqd
