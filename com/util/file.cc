#include "com/util/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace com::util {

namespace {

// "<op> <file>: <system error text>", the way file errors read everywhere in the logs.
std::string fileError(const char* op, const std::string& fileName, int errnum) {
  return std::string(op) + " " + fileName + ": " + std::strerror(errnum);
}

}  // namespace

// Any task; blocks on the file system.
std::optional<std::string> ReadFile(const std::string& fileName, std::string* err) {
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (err) *err = fileError("open", fileName, errno);
    return std::nullopt;
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int e = errno;
      ::close(fd);
      if (err) *err = fileError("read", fileName, e);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace com::util
