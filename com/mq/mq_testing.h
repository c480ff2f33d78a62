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

#include "com/log/log.h"

namespace com::mq::testing {

// Sends the console log to a temporary file at trace level while alive; Lines() returns the
// messages (tag, colour and time stripped).
class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/mqlogXXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND);
    com::log::SetLevel(6);
    prev_ = com::log::testing::SetConsoleFd(fd_);
  }
  ~LogCapture() {
    com::log::testing::SetConsoleFd(prev_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::vector<std::string> Lines() const {
    com::log::Flush();
    std::ifstream f(path_);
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
  void Clear() {
    com::log::Flush();
    if (::ftruncate(fd_, 0) != 0) return;
  }

 private:
  std::string path_;
  int fd_ = -1;
  int prev_ = -1;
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
