// Start-up wiring: the named steps that run on the main task, in order, after setup.json is read.
#pragma once

#include <string_view>
#include <vector>

namespace game::startup {

struct StartStep {
  std::string_view name;
  // Runs on the main task and returns when the step is complete (it may block, e.g. waiting for the
  // configuration). nullptr: the step's subsystem is not part of this build yet and is skipped.
  void (*run)();
};

// The start order after the setup file: bus session, handlers, bus subscriptions, the offline
// hook, the configuration wait, the database and the highest stored guid.
const std::vector<StartStep>& StartSteps();

// Runs every step of StartSteps() in order. A failing step logs at panic level, which ends start-up.
// Main task only.
void RunStartSteps();

}  // namespace game::startup
