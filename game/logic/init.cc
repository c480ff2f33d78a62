#include "game/logic/init.h"

#include "com/log/log.h"

namespace game::logic {

const std::vector<StartStep>& StartSteps() {
  static const std::vector<StartStep> steps = {
      {"bus session", nullptr},        // producer and consumers from Setup.NSQ / Setup.NSQLookup
      {"handlers", nullptr},           // events, client messages, manage and fight-center messages
      {"bus subscriptions", nullptr},  // bus messages are handled from here on
      {"offline hook", nullptr},       // OnOffline joins the session-close list
      {"configuration", nullptr},      // asks the manage server and waits for both configurations
      {"database", nullptr},           // endpoint from "dbcfg", schema created or extended, queues open
      {"highest guid", nullptr},       // MaxGuidInDb read from the role table
  };
  return steps;
}

void Init() {
  for (const auto& step : StartSteps()) {
    if (step.run == nullptr) {
      com::log::Warnf("start step \"{}\" is not part of this build: skipped", step.name);
      continue;
    }
    com::log::Debugf("start step \"{}\"", step.name);
    step.run();
  }
}

}  // namespace game::logic
