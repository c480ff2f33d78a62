#include "com/util/signal.h"

#include <csignal>

#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "com/log/log.h"

namespace com::util {

// Any task.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

// Calling thread; call before other threads start so that they inherit the mask.
void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A process started in the background by a shell inherits interrupt and quit as ignored, and an
  // ignored signal never reaches sigwait: take the default back (the mask keeps it from acting).
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) std::signal(sig, SIG_DFL);
}

// Runs on its own task; waits until a stop signal arrives.
void WaitForStopSignal(const std::function<void()>& f) {
  sigset_t set = StopSignals();
  // sigwait needs the signals blocked in this thread too; harmless when main already did it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  for (;;) {
    if (sigwait(&set, &sig) != 0) return;  // no signal to act on
    if (sig == SIGINT || sig == SIGTERM || sig == SIGQUIT) break;
  }
  com::log::Warnf("Signal: {}", SignalName(sig));
  com::log::Infof("server closing ...");
  if (f) f();
}

// Any task.
const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      break;
  }
  thread_local char buf[32];
  std::snprintf(buf, sizeof buf, "signal %d", sig);
  return buf;
}

}  // namespace com::util
