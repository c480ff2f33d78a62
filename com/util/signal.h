#pragma once

#include <signal.h>

#include <functional>

namespace com::util {

// The stop signals: SIGINT, SIGTERM and SIGQUIT.
sigset_t StopSignals();

// Blocks SIGINT, SIGTERM and SIGQUIT in the calling thread (and every thread it starts later),
// so that WaitForStopSignal receives them. Call first thing in main.
void BlockStopSignals();

// Waits for interrupt, terminate or quit; logs "Signal: <name>" (warning) and
// "server closing ..." (info), then runs `f`. Does not return before a signal arrives.
void WaitForStopSignal(const std::function<void()>& f);

// The name a stop signal is logged with: interrupt, terminated, quit ("signal N" otherwise).
const char* SignalName(int sig);

}  // namespace com::util
