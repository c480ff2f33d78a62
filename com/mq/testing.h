// Test helpers for bus code.
#pragma once

#include <chrono>

#include "com/mq/session.h"

namespace com::mq::testing {

// The settings of a bus session, with the lookup daemons asked every 300 ms so that tests do not
// wait whole production intervals for a topic to be found.
inline Config TestConfig() {
  Config c = SessionConfig();
  c.lookupdPollInterval = std::chrono::milliseconds(300);
  return c;
}

}  // namespace com::mq::testing
