// Test helper: a scripted stand-in for a bus daemon, for tests that need answers a real daemon does
// not give on demand. It takes one connection at a time, answers IDENTIFY, records every PUB and
// answers it with OK, refuses it with an error frame, or leaves it unanswered, as the test says.
// Header-only; POSIX sockets on 127.0.0.1; every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FakeNsqd {
 public:
  FakeNsqd() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeNsqd() {
    stop_ = true;
    thread_.join();
    ::close(lfd_);
  }
  FakeNsqd(const FakeNsqd&) = delete;
  FakeNsqd& operator=(const FakeNsqd&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // While holding, PUBs are recorded but not answered.
  void Hold(bool on) { hold_ = on; }
  // PUBs whose body contains `part` are answered with an error frame.
  void Refuse(std::string part) {
    std::lock_guard lk(mu_);
    refuse_ = std::move(part);
  }
  // Closes the current connection (the next one is accepted as usual).
  void DropConnection() { drop_ = true; }

  // Bodies of every PUB received, in order, over all connections.
  std::vector<std::string> Bodies() const {
    std::lock_guard lk(mu_);
    return bodies_;
  }
  size_t Connections() const { return connections_.load(); }

 private:
  void run() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      drop_ = false;
      serve(fd);
      ::close(fd);
    }
  }

  void frame(int fd, int type, const std::string& data) {
    uint32_t n = uint32_t(data.size() + 4);
    std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n), 0, 0, 0, char(type)};
    out += data;
    (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }

  static uint32_t u32(const std::string& b, size_t at) {
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
           (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
  }

  void serve(int fd) {
    std::string buf;
    bool magic = false;
    while (!stop_ && !drop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char tmp[65536];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, size_t(n));
      if (!magic) {
        if (buf.size() < 4) continue;
        buf.erase(0, 4);
        magic = true;
      }
      for (;;) {
        auto nl = buf.find('\n');
        if (nl == std::string::npos) break;
        std::string line = buf.substr(0, nl);
        bool hasBody = line.rfind("IDENTIFY", 0) == 0 || line.rfind("PUB ", 0) == 0;
        std::string body;
        if (hasBody) {
          if (buf.size() < nl + 5) break;
          uint32_t size = u32(buf, nl + 1);
          if (buf.size() < nl + 5 + size) break;
          body = buf.substr(nl + 5, size);
          buf.erase(0, nl + 5 + size);
        } else {
          buf.erase(0, nl + 1);
        }
        if (line.rfind("IDENTIFY", 0) == 0) {
          frame(fd, 0, "OK");
        } else if (line.rfind("PUB ", 0) == 0) {
          bool refuse;
          {
            std::lock_guard lk(mu_);
            bodies_.push_back(body);
            refuse = !refuse_.empty() && body.find(refuse_) != std::string::npos;
          }
          if (refuse) {
            frame(fd, 1, "E_PUB_FAILED refused by the test");
          } else if (!hold_) {
            frame(fd, 0, "OK");
          }
        }
      }
    }
  }

  int lfd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, hold_{false}, drop_{false};
  std::atomic<size_t> connections_{0};
  mutable std::mutex mu_;
  std::string refuse_;
  std::vector<std::string> bodies_;
  std::thread thread_;
};

}  // namespace testsupport
