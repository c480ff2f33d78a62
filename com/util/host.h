// What the operating system reports about this machine: its network addresses and the CPU time
// of a process.
#pragma once

#include <string>
#include <vector>

#include "com/util/error.h"

namespace com::util {

// CPU seconds (user and system, all threads) that process `pid` has used so far, from
// /proc/PID/stat; NaN when it cannot be read (no such process, or pid <= 0).
double ProcessCpuSeconds(int pid);

// CPU seconds the calling thread has used so far (benchmarks time their loops with it).
double ThreadCpuSeconds();

// Sets `ips` to the host's IPv4 addresses that are not loopback, dotted decimal, in the order the
// system lists its interfaces. When the list cannot be read: returns "getifaddrs: <system error
// text>" and leaves `ips` empty.
Err HostIpv4Addresses(std::vector<std::string>& ips);

}  // namespace com::util
