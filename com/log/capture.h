// Test support: the logger's console lines, captured in a temporary file while an object of this
// type lives. Tests read them back to check what an operation logged.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "com/log/log.h"

namespace com::log::testing {

class ConsoleCapture {
 public:
  // Any task; one capture at a time.
  ConsoleCapture() {
    char tmpl[] = "/tmp/log_capture_XXXXXX";
    int tmp = ::mkstemp(tmpl);
    if (tmp < 0) throw std::runtime_error("cannot create a log capture file");
    ::close(tmp);
    path_ = tmpl;
    // Appending, so that Clear leaves no hole before the next line.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND);
    old_ = SetConsoleFd(fd_);
  }
  ~ConsoleCapture() {
    SetConsoleFd(old_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Everything logged so far (flushes first).
  std::string Text() const {
    Flush();
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Has(std::string_view needle) const { return Text().find(needle) != std::string::npos; }
  // Forgets what was logged so far.
  void Clear() {
    Flush();
    if (::ftruncate(fd_, 0) != 0) throw std::runtime_error("cannot empty the log capture file");
  }

 private:
  std::string path_;
  int fd_ = -1;
  int old_ = -1;
};

}  // namespace com::log::testing
