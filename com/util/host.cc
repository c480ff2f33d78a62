/*
 * Asks the operating system for the host's IPv4 addresses and for the CPU time of a thread or
 * process. No state is kept between calls, so the functions need no order. An unreadable address
 * list comes back as error text, an unreadable process as NaN.
 */
#include "com/util/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>

#include "com/util/file.h"

namespace com::util {

// Any task.
Err HostIpv4Addresses(std::vector<std::string>& ips) {
  ips.clear();
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::string("getifaddrs: ") + std::strerror(errno);
  for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before the
    // family is read.
    if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr) continue;
    if (ifa->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr);
    uint32_t host = ntohl(in->sin_addr.s_addr);
    if ((host >> 24) == 127) continue;  // 127.0.0.0/8 is loopback
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) ips.emplace_back(text);
  }
  ::freeifaddrs(list);
  return std::nullopt;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double ProcessCpuSeconds(int pid) {
  constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
  if (pid <= 0) return kUnknown;
  std::optional<std::string> line = ReadFile("/proc/" + std::to_string(pid) + "/stat", nullptr);
  // "pid (name) state ...": the name may hold spaces and parentheses, so fields count from the
  // last ')'. utime and stime are fields 14 and 15, in clock ticks.
  const size_t close = line ? line->rfind(')') : std::string::npos;
  if (close == std::string::npos) return kUnknown;
  // The rest starts at field 3, the state letter. Skipping the 11 words of fields 3 to 13 leaves
  // utime next.
  std::istringstream in(line->substr(close + 1));
  std::string skip;
  for (int field = 3; field <= 13; ++field) in >> skip;
  unsigned long long utime = 0, stime = 0;
  if (!(in >> utime >> stime)) return kUnknown;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace com::util
