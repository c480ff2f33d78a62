/*
 * Appends log data to the current file, moves to a new one when the day changes or the file
 * reaches its size limit, keeps a link at the base path pointing to it, and deletes old files by
 * age and total size. Start sets the paths; afterwards Roll and Trim switch files through open(),
 * and prune() and fit() clear space. Errors come back as text, from Roll and Trim only when they
 * differ from the last one. No lock is taken here, so calls on one object must not overlap.
 */
#include "com/log/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "com/log/format.h"

namespace com::log::detail {
namespace {

std::string sysError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::generic_category().message(err);
}

}  // namespace

// A descriptor that would block is waited for at most 50 times 100 ms in one call, about 5
// seconds, as progress does not reset stalls. After that, or on an error other than an
// interruption, the rest of the data is dropped.
void WriteAll(int fd, std::string_view data) {
  int stalls = 0;
  while (!data.empty() && fd >= 0) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ++stalls <= 50) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    return;
  }
}

std::string RotatingFile::Start(std::string base, int64_t day, int64_t nowSec) {
  Stop();
  base_ = std::move(base);
  size_t slash = base_.rfind('/');
  if (slash == std::string::npos) {
    dir_ = ".";
    baseName_ = base_;
  } else {
    dir_ = slash == 0 ? "/" : base_.substr(0, slash);
    baseName_ = base_.substr(slash + 1);
  }
  day_ = day;
  lastTry_ = nowSec;
  current_ = PeriodFileName(base_, day_);
  std::string err = open();
  // Runs after open(), because fit() needs the size of the file just opened.
  prune(nowSec);
  lastErr_ = err;
  return err;
}

// maxBytes_ is kept, so a limit set earlier still holds after the next Start.
void RotatingFile::Stop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  base_.clear();
  current_.clear();
  lastErr_.clear();
}

std::string RotatingFile::Roll(int64_t day, int64_t nowSec) {
  if (!active()) return {};
  // A clock set back to an earlier day keeps the current file.
  bool newPeriod = day > day_;
  if (newPeriod) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    day_ = day;
    current_ = PeriodFileName(base_, day_);
  }
  lastTry_ = nowSec;
  // Without a new period this retries a file that failed to open and restores a lost link.
  std::string err = open();
  if (newPeriod) prune(nowSec);
  // A lasting failure is reported once; success empties lastErr_, so a later failure is reported
  // again.
  if (err == lastErr_) return {};
  lastErr_ = err;
  return err;
}

void RotatingFile::Write(std::string_view data) {
  if (fd_ >= 0 && !data.empty()) {
    WriteAll(fd_, data);
    curBytes_ += data.size();
  }
}

void RotatingFile::SetMaxBytes(uint64_t bytes) {
  maxBytes_ = bytes;
  trimPending_ = bytes > 0;
}

std::string RotatingFile::Trim(int64_t nowSec, std::string_view minuteSuffix) {
  if (!active()) return {};
  lastTrim_ = nowSec;
  trimPending_ = false;
  std::string err;
  if (curBytes_ >= fileLimit()) {
    const std::string next = base_ + std::string(minuteSuffix);
    // Within the same minute the name is taken (by the current file): it grows until the next one.
    if (next != current_) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      current_ = next;
      lastTry_ = nowSec;
      err = open();
    }
  }
  // After the switch, so the file just closed counts among the others and can be deleted.
  fit();
  if (err == lastErr_) return {};
  lastErr_ = err;
  return err;
}

void RotatingFile::fit() {
  struct File {
    std::string name;
    int64_t mtime;
    uint64_t size;
  };
  std::vector<File> files;
  DIR* dir = ::opendir(dir_.c_str());
  if (dir == nullptr) return;
  int dfd = ::dirfd(dir);
  const std::string currentName = baseName_ + current_.substr(base_.size());
  uint64_t others = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!IsRotatedName(name, baseName_) || name == currentName) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back(File{std::string(name), st.st_mtim.tv_sec, static_cast<uint64_t>(st.st_size)});
    others += static_cast<uint64_t>(st.st_size);
  }
  // Times are whole seconds; files from the same second fall back to name order, which is time
  // order.
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return a.mtime != b.mtime ? a.mtime < b.mtime : a.name < b.name; });
  for (const File& f : files) {
    // With three old files of 400 KiB and a 1 MiB limit, 1200 KiB loses one file and stops at 800
    // KiB. A file that cannot be deleted stays in the sum, so the next one goes too.
    if (maxBytes_ == 0 || curBytes_ + others <= maxBytes_) break;
    if (::unlinkat(dfd, f.name.c_str(), 0) == 0) others -= f.size;
  }
  ::closedir(dir);
  otherBytes_ = others;
}

// Opens the current period's file and points the link at it. The link holds the bare file name,
// so it stays right when the log folder is moved.
std::string RotatingFile::open() {
  if (fd_ < 0) {
    curBytes_ = 0;
    fd_ = ::open(current_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) return sysError("open", current_, errno);
    struct stat st;
    // The file may already hold entries from an earlier run, and they count towards the limit.
    if (::fstat(fd_, &st) == 0) curBytes_ = static_cast<uint64_t>(st.st_size);
  }
  std::string target = baseName_ + current_.substr(base_.size());
  char existing[512];
  // readlink adds no terminator, so the returned length bounds the comparison.
  ssize_t n = ::readlink(base_.c_str(), existing, sizeof(existing));
  if (n >= 0 && std::string_view(existing, static_cast<size_t>(n)) == target) return {};
  // A new link is made beside the old one and renamed over it, so the link never goes missing.
  std::string tmp = base_ + "_symlink";
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return sysError("symlink", tmp, errno);
  if (::rename(tmp.c_str(), base_.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return sysError("rename", base_, err);
  }
  return {};
}

void RotatingFile::prune(int64_t nowSec) {
  DIR* dir = ::opendir(dir_.c_str());
  if (dir == nullptr) return;
  int dfd = ::dirfd(dir);
  int64_t cutoff = nowSec - kMaxAgeSec;
  std::string currentName = baseName_ + current_.substr(base_.size());
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!IsRotatedName(name, baseName_) || name == currentName) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtim.tv_sec < cutoff) ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(dir);
  fit();
}

}  // namespace com::log::detail
