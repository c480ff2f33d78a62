// The daily log file: "<base>.YYYYmmdd0000" for the current local day, with the link <base>
// pointing at it and rotated files past the maximum age removed at each rotation.
//
// With a space limit the folder's rotated files (the current one included) stay within it: the
// current file starts anew early, as "<base>.YYYYmmddHHMM" of that minute, once it holds a quarter
// of the limit, and the oldest files are removed whenever the sum would pass the limit. A file can
// outgrow its quarter by what is logged within one minute (two files never share a name).
#pragma once

#include <climits>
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

  // Writer only. The most bytes the rotated files may take together; 0: no limit.
  void SetMaxBytes(uint64_t bytes);
  uint64_t maxBytes() const { return maxBytes_; }

  // Writer only. True when the space limit asks for Trim at `nowSec` (at most once a second),
  // counting `pending` bytes not yet written to the current file.
  bool OverLimit(int64_t nowSec, uint64_t pending) const {
    if (!active() || maxBytes_ == 0 || nowSec == lastTrim_) return false;
    const uint64_t cur = curBytes_ + pending;
    return trimPending_ || cur >= fileLimit() || cur + otherBytes_ > maxBytes_;
  }

  // Writer only. Starts the file "<base><minuteSuffix>" (".YYYYmmddHHMM" of now) when the current
  // one holds its share, then removes the oldest other files until the folder fits the limit.
  // Returns the error text when it differs from the previous attempt's.
  std::string Trim(int64_t nowSec, std::string_view minuteSuffix);

  // The path of the current period's file (empty before Start).
  const std::string& current() const { return current_; }

 private:
  std::string open();
  void prune(int64_t nowSec);
  // Removes the oldest rotated files (by modification time, never the current one) while the folder
  // would pass the limit; recounts otherBytes_.
  void fit();
  uint64_t fileLimit() const { return maxBytes_ / 4 > 0 ? maxBytes_ / 4 : 1; }

  std::string base_;  // also the link's path
  std::string dir_;
  std::string baseName_;
  std::string current_;
  std::string lastErr_;
  int fd_ = -1;
  int64_t day_ = 0;
  int64_t lastTry_ = 0;
  uint64_t maxBytes_ = 0;
  uint64_t curBytes_ = 0;     // size of the current file
  uint64_t otherBytes_ = 0;   // sum of the other rotated files, as last counted
  bool trimPending_ = false;  // a new limit waits to be applied
  int64_t lastTrim_ = INT64_MIN;
};

// Any task; never fails. Writes all of `data` to `fd`, retrying after interruptions and partial
// writes and waiting a bounded time on a non-blocking descriptor. Gives up on any other error.
void WriteAll(int fd, std::string_view data);

}  // namespace com::log::detail
