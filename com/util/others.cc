/*
 * Gathers helpers for JSON key lookup, whole-file reads, host addresses and process CPU time. They
 * share no state, but ProcessCpuSeconds builds on ReadFile to get its line from procfs. Most
 * failures are returned as null, nullopt or NaN; GetComputerIp instead ends the process.
 */
#include "com/util/others.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace com::util {

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  // Folding is byte for byte and never changes a length, so unequal sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// "<op> <file>: <system error text>", the way file errors read everywhere in the logs.
std::string fileError(const char* op, const std::string& fileName, int errnum) {
  return std::string(op) + " " + fileName + ": " + std::strerror(errnum);
}

}  // namespace

// Any task.
const nlohmann::json* FindKeyFold(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  // Reached only without an exact match. The first key that folds equal wins, so with several
  // spellings present the object's iteration order decides.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

// Any task; blocks on the file system.
std::optional<std::string> ReadFile(const std::string& fileName, std::string* err) {
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A caller that passes null for err learns only that the read failed.
    if (err) *err = fileError("open", fileName, errno);
    return std::nullopt;
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    // Reads until end of file instead of asking for the size first, which also suits /proc files,
    // whose reported size is 0. A read interrupted by a signal (EINTR) matches no branch below, so
    // the loop simply tries again.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first because close may overwrite errno, and the message must name the read error.
      int e = errno;
      ::close(fd);
      if (err) *err = fileError("read", fileName, e);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

// Any task.
std::vector<std::string> GetComputerIp() {
  struct ifaddrs* list = nullptr;
  // There is no error return here: a failure is printed and the process exits with status 1. An
  // empty result therefore means that no address other than loopback was found.
  if (::getifaddrs(&list) != 0) {
    std::printf("getifaddrs: %s\n", std::strerror(errno));
    std::fflush(stdout);
    std::exit(1);
  }
  std::vector<std::string> ips;
  for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr) continue;
    if (ifa->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr);
    uint32_t host = ntohl(in->sin_addr.s_addr);
    if ((host >> 24) == 127) continue;  // 127.0.0.0/8 is loopback
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) ips.emplace_back(text);
  }
  ::freeifaddrs(list);
  return ips;
}

}  // namespace com::util

namespace com::util {

double ProcessCpuSeconds(int pid) {
  constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
  if (pid <= 0) return kUnknown;
  std::optional<std::string> line = ReadFile("/proc/" + std::to_string(pid) + "/stat", nullptr);
  // "pid (name) state ...": the name may hold spaces and parentheses, so fields count from the
  // last ')'. utime and stime are fields 14 and 15, in clock ticks.
  const size_t close = line ? line->rfind(')') : std::string::npos;
  // Covers both an unreadable file and a line without ')', since close is npos in either case.
  if (close == std::string::npos) return kUnknown;
  std::istringstream in(line->substr(close + 1));
  std::string skip;
  for (int field = 3; field <= 13; ++field) in >> skip;
  unsigned long long utime = 0, stime = 0;
  if (!(in >> utime >> stime)) return kUnknown;
  // Ticks become seconds: at 100 ticks per second, utime 150 and stime 100 give 2.5.
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace com::util
