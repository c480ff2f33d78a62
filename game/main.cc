#include "com/log/log.h"
#include "com/util/signal.h"
#include "game/app/app.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and the signal-watch task
  // alone receives interrupt, terminate and quit.
  com::util::BlockStopSignals();
  com::log::Init("./log/", "game.log", 6);
  int code = game::app::Run(argc, argv);
  com::log::Shutdown();
  return code;
}
