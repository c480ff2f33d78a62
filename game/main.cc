#include <absl/synchronization/mutex.h>

#include "com/log/log.h"
#include "com/util/signal.h"
#include "game/app/app.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and the signal-watch task
  // alone receives interrupt, terminate and quit.
  com::util::BlockStopSignals();
  // The distribution's gRPC and absl are built with their debug checks: each lock of gRPC's
  // mutexes would also record lock order in a process-wide graph, to report possible deadlocks.
  // That is a development aid, and costs every call on a stream; our own locks are std::mutex.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  com::log::Init("./log/", "game.log", 6);
  int code = game::app::Run(argc, argv);
  com::log::Shutdown();
  return code;
}
