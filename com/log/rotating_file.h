// The daily log file: "<base>.YYYYmmdd0000" for the current local day, with the link <base>
// pointing at it and rotated files past the maximum age removed at each rotation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace com::log::detail {

class RotatingFile {
 public:
  static constexpr int64_t kMaxAgeSec = 7 * 24 * 3600;
  // While the file cannot be opened, a new attempt is made at most this often.
  static constexpr int64_t kRetrySec = 60;

  RotatingFile() = default;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;
  ~RotatingFile() { Stop(); }

  // Writer only. Writes to `base` from now on: opens the file of period `day`, points the link
  // at it and prunes old files. Returns the error text, empty when all went well.
  std::string Start(std::string base, int64_t day, int64_t nowSec);

  // Writer only. Closes the file and forgets the base path.
  void Stop();

  bool active() const { return !base_.empty(); }

  // Writer only. True when an entry of period `day` written at `nowSec` needs Roll first: a
  // later period began, or the file is missing and it is time to try again.
  bool Due(int64_t day, int64_t nowSec) const {
    return active() && (day > day_ || (fd_ < 0 && nowSec - lastTry_ >= kRetrySec));
  }

  // Writer only. Moves to period `day` (or retries opening the current one). Returns the error
  // text when it differs from the previous attempt's, so a lasting fault is reported once.
  std::string Roll(int64_t day, int64_t nowSec);

  // Writer only; never fails: an entry that cannot be written is dropped.
  void Write(std::string_view data);

  // The path of the current period's file (empty before Start).
  const std::string& current() const { return current_; }

 private:
  std::string open();
  void prune(int64_t nowSec);

  std::string base_;  // also the link's path
  std::string dir_;
  std::string baseName_;
  std::string current_;
  std::string lastErr_;
  int fd_ = -1;
  int64_t day_ = 0;
  int64_t lastTry_ = 0;
};

// Any task; never fails. Writes all of `data` to `fd`, retrying after interruptions and partial
// writes and waiting a bounded time on a non-blocking descriptor. Gives up on any other error.
void WriteAll(int fd, std::string_view data);

}  // namespace com::log::detail
