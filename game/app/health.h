// Health checks for operators and service managers: "is the process up" (/healthz) and "is it
// ready to serve" (/readyz), plus the service manager's notifications (systemd's sd_notify).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace game::app {

// A heartbeat whose publish the daemon confirmed must be at most this old for the bus to count
// as reachable: two heartbeat periods.
inline constexpr std::chrono::seconds kBusConfirmedWithin{10};

// Main task, once the start steps (configuration, database, highest guid) have run: starts the
// database probe, a handle of its own pinged every 2 s, so /readyz sees the database go away and
// come back.
void MarkStartStepsDone();

// One line per part that keeps the server from being ready; empty when it is ready. Any task;
// never waits (reads what the probes and the heartbeat recorded).
std::vector<std::string> NotReadyReasons();

// True when the request comes from this host (127.0.0.1, ::1 or ::ffff:127.0.0.1): the pages
// and details that are for local callers only. Any task.
bool IsLocalCaller(const httplib::Request& req);

// Adds /healthz and /readyz to `svr`.
void RegisterHealth(httplib::Server& svr);

// The time of the last heartbeat whose publish the daemon confirmed (time_point{} before the
// first), as the bus session saw the confirmation. Any task.
std::chrono::steady_clock::time_point LastHeartbeatConfirmed();

// The service manager (only when NOTIFY_SOCKET is set; otherwise these do nothing).
// Heartbeat-and-tick task: READY=1 the first time the server is ready.
void NotifyReadyOnce();
// Heartbeat-and-tick task: WATCHDOG=1.
void NotifyWatchdog();
// Half of WATCHDOG_USEC when the service manager asks for watchdog pings, else zero.
std::chrono::microseconds WatchdogPingPeriod();
// Signal-watch task: STOPPING=1.
void NotifyStopping();

}  // namespace game::app
