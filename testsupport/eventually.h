// Test support: a bounded wait for what another task or process does.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Asks `condition` every 20 ms until it holds or `limit` passes, and once more at the end; whether
// it held. The limit bounds the wait of a test that fails; it measures nothing.
template <class Condition>
bool Eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace testsupport
