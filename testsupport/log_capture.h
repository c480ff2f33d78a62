// Test support: the log's console lines, captured in a temporary file while a LogCapture lives.
// Tests read them back to check what an operation logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "com/log/log.h"

namespace testsupport {

class LogCapture {
 public:
  // Any task; one capture at a time. With `level`, the log level becomes that first (and stays so
  // after the capture ends).
  LogCapture();
  explicit LogCapture(com::log::Level level);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far, as the console shows it: level tag, time, message (flushes first).
  std::string Text() const;
  // The messages logged so far, one per line, without the level tag and time in front.
  std::vector<std::string> Lines() const;
  bool Has(std::string_view part) const { return Text().find(part) != std::string::npos; }
  // How many lines contain `part`.
  size_t Count(std::string_view part) const;
  // Waits at most `limit` for `part` to be logged (by another task).
  bool WaitFor(std::string_view part, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Forgets what was logged so far.
  void Clear();

 private:
  std::string path_;
  int fd_ = -1;
  int previousFd_ = -1;
};

}  // namespace testsupport
