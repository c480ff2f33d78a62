// The process itself: command line, start-up, the long-running tasks and the ways it ends.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "com/util/error.h"

namespace game::app {

// Exit codes besides 0.
inline constexpr int kExitSetupError = 1;  // setup.json unreadable or undecodable
inline constexpr int kExitUsage = 2;       // an undefined flag
inline constexpr int kExitPanic = 3;       // a start-up step or the heartbeat task panicked
inline constexpr int kExitPortError = -1;  // a listening port could not be opened (255 to the shell)

// Parses the command line and runs the hooks; returns the process exit code. Main task.
int Run(int argc, const char* const* argv);

// Hook before the main action: reads setup.json into Setup, applies its log settings, starts the
// signal watch and the diagnostics HTTP task, then runs the start steps.
// Returns an error only when the setup file cannot be read or decoded.
com::util::Err Start();

// Main action: starts the heartbeat-and-tick task, then runs the stream server for the life of the
// process. A stream port that cannot be opened logs the listener's error and ends the process with
// kExitPortError; otherwise returns 0 once serving ends.
int Serve();

// Hook after the main action (also after a failed Start): logs "server shutdown".
void LogShutdown();

// What a stop signal does before the process ends: `stopStreams` ends every open stream, so that
// each session closes and its role goes offline with its save queued; the bus consumers stop
// taking messages and finish those whose writes get through; then every waiting role save and the
// write queue are written. Everything is bounded by `deadline`. True when every session closed
// and everything was written in time. Signal-watch task (any task but a session's loop or a SQL
// runner).
bool StopGracefully(const std::function<void()>& stopStreams, std::chrono::steady_clock::time_point deadline);

// Flushes the log and ends the process at once with `code`, without running destructors.
[[noreturn]] void Exit(int code);

}  // namespace game::app
