/*
 * Redirects the log's console descriptor to a temporary file and reads that file back. Readers
 * flush the log first, so lines still queued are included, and each call reads the file again from
 * its start. The destructor puts the former descriptor back and deletes the file.
 */
#include "testsupport/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testsupport/eventually.h"

namespace testsupport {

LogCapture::LogCapture() {
  char tmpl[] = "/tmp/log_capture_XXXXXX";
  const int tmp = ::mkstemp(tmpl);
  if (tmp < 0) throw std::runtime_error("cannot create a log capture file");
  ::close(tmp);
  path_ = tmpl;
  // Appending, so that Clear leaves no hole before the next line.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND);
  previousFd_ = com::log::testing::SetConsoleFd(fd_);
}

LogCapture::LogCapture(com::log::Level level) : LogCapture() { com::log::SetLevel(static_cast<int>(level)); }

LogCapture::~LogCapture() {
  // Restore the console before closing the file, or the log would hold a closed descriptor.
  com::log::testing::SetConsoleFd(previousFd_);
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::string LogCapture::Text() const {
  com::log::Flush();
  std::ifstream in(path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> LogCapture::Lines() const {
  std::istringstream text(Text());
  std::vector<std::string> out;
  std::string line;
  while (std::getline(text, line)) {
    // "<tag>[<time>] <message padded with spaces>"
    const size_t at = line.find("] ");
    // The cut is at the first "] ", so a later one inside the message survives; a line without it
    // is kept whole.
    if (at != std::string::npos) line = line.substr(at + 2);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(line);
  }
  return out;
}

size_t LogCapture::Count(std::string_view part) const {
  std::istringstream text(Text());
  size_t n = 0;
  // Adds one per matching line, however often the text occurs in it.
  for (std::string line; std::getline(text, line);) n += line.find(part) != std::string::npos;
  return n;
}

bool LogCapture::WaitFor(std::string_view part, std::chrono::milliseconds limit) const {
  return Eventually([&] { return Has(part); }, limit);
}

void LogCapture::Clear() {
  // Without the flush, lines logged earlier could reach the file after it was emptied.
  com::log::Flush();
  if (::ftruncate(fd_, 0) != 0) throw std::runtime_error("cannot empty the log capture file");
}

}  // namespace testsupport
