// Test helpers for bus code: captured log lines and bounded waits.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "com/log/capture.h"
#include "com/log/log.h"

namespace com::mq::testing {

// Sends the console log to a temporary file at trace level while alive; Lines() returns the
// messages (tag, colour and time stripped).
class LogCapture : public com::log::testing::ConsoleCapture {
 public:
  LogCapture() { com::log::SetLevel(6); }
  // The messages logged so far, one per line, without the level and time in front.
  std::vector<std::string> Lines() const {
    std::istringstream f(Text());
    std::vector<std::string> out;
    std::string line;
    while (std::getline(f, line)) {
      auto at = line.find("] ");
      if (at != std::string::npos) line = line.substr(at + 2);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back(line);
    }
    return out;
  }
  // Lines containing `part`.
  size_t Count(std::string_view part) const {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.find(part) != std::string::npos;
    return n;
  }
  bool Has(std::string_view part) const { return Count(part) > 0; }
  std::string All() const {
    std::string s;
    for (const auto& l : Lines()) s += l + "\n";
    return s;
  }
};

// Polls `f` every 10 ms until it holds or `timeout` passes.
template <class F>
bool WaitFor(F f, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace com::mq::testing
