#include "com/log/log.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "com/log/format.h"
#include "com/log/rotating_file.h"

namespace com::log {
namespace {

constexpr size_t kDefaultQueueCapacity = 16384;
// Output is handed to the system in pieces of about this size.
constexpr size_t kWriteChunk = 64 * 1024;
constexpr int64_t kNanosPerSec = 1'000'000'000;

std::atomic<int> gLevel{static_cast<int>(Level::Info)};
std::atomic<testing::Clock> gClock{nullptr};
std::atomic<size_t> gQueueCapacity{kDefaultQueueCapacity};

int64_t nowNanos() {
  testing::Clock clock = gClock.load(std::memory_order_relaxed);
  auto tp = clock != nullptr ? clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
}

int64_t secondOf(int64_t nanos) {
  int64_t s = nanos / kNanosPerSec;
  return (nanos % kNanosPerSec < 0) ? s - 1 : s;
}

// A queued entry; its message is `size` bytes at `offset` in the queue's text.
struct Entry {
  int64_t nanos;  // time of the call
  Level level;
  bool consoleOnly;
  size_t offset;
  size_t size;
};

// Keeps the buffer for reuse unless one huge message blew it up. The log's own line buffers and
// its callers' (ReuseLineBuffer) follow this one rule.
void release(std::string& buf) {
  if (buf.capacity() > 16 * kWriteChunk) {
    std::string().swap(buf);
  } else {
    buf.clear();
  }
}

// Both outputs with their line buffers. Used under Logger::sinkMu_ only.
class Sinks {
 public:
  void Put(const Entry& e, std::string_view msg) {
    int64_t sec = secondOf(e.nanos);
    if (sec != stamp_.sec) detail::MakeStamp(sec, stamp_);
    if (!e.consoleOnly && file.Due(stamp_.day, sec)) {
      file.Write(fileBuf_);
      fileBuf_.clear();
      std::string err = file.Roll(stamp_.day, sec);
      if (!err.empty()) detail::AppendConsoleLine(consoleBuf_, stamp_, Level::Error, "rotate log file error. " + err);
    } else if (!e.consoleOnly && file.OverLimit(sec, fileBuf_.size())) {
      file.Write(fileBuf_);
      fileBuf_.clear();
      std::string err = file.Trim(sec, detail::MinuteSuffix(stamp_));
      if (!err.empty()) detail::AppendConsoleLine(consoleBuf_, stamp_, Level::Error, "rotate log file error. " + err);
    }
    detail::AppendConsoleLine(consoleBuf_, stamp_, e.level, msg);
    if (!e.consoleOnly && file.active()) detail::AppendFileLine(fileBuf_, stamp_, e.level, msg);
    if (consoleBuf_.size() >= kWriteChunk || fileBuf_.size() >= kWriteChunk) Drain();
  }

  void Drain() {
    detail::WriteAll(consoleFd, consoleBuf_);
    file.Write(fileBuf_);
    release(consoleBuf_);
    release(fileBuf_);
  }

  // The current time's period, for opening the file at Init.
  const detail::Stamp& StampAt(int64_t sec) {
    if (sec != stamp_.sec) detail::MakeStamp(sec, stamp_);
    return stamp_;
  }

  int consoleFd = STDERR_FILENO;
  detail::RotatingFile file;

 private:
  detail::Stamp stamp_;
  std::string consoleBuf_;
  std::string fileBuf_;
};

// Callers queue finished entries; one writer thread takes the whole queue at a time and writes
// it to both outputs, so no caller ever waits on the disk (only on a full queue). Before Init and
// after Shutdown callers write synchronously under sinkMu_.
class Logger {
 public:
  void Start(std::string base, int logLevel) {
    std::lock_guard life(lifeMu_);
    stopLocked();
    std::string err;
    {
      std::lock_guard s(sinkMu_);
      int64_t sec = secondOf(nowNanos());
      err = sinks_.file.Start(std::move(base), sinks_.StampAt(sec).day, sec);
    }
    gLevel.store(logLevel, std::memory_order_relaxed);
    {
      std::lock_guard q(queueMu_);
      capacity_ = gQueueCapacity.load();
      pending_.reserve(capacity_);
      state_ = State::Async;
    }
    startWriter();
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(Shutdown); });
    if (!err.empty()) Push(nowNanos(), Level::Error, true, "config local file system logger error. " + err);
  }

  void Stop() {
    std::lock_guard life(lifeMu_);
    stopLocked();
  }

  void Push(int64_t nanos, Level level, bool consoleOnly, std::string_view msg) {
    std::unique_lock q(queueMu_);
    for (;;) {
      if (state_ == State::Async) {
        if (pending_.size() < capacity_) break;
        ++spaceWaiters_;
        spaceCv_.wait(q);
        --spaceWaiters_;
      } else if (state_ == State::Draining) {
        // Whatever the writer still holds goes out first.
        ++doneWaiters_;
        doneCv_.wait(q);
        --doneWaiters_;
      } else {
        q.unlock();
        std::lock_guard s(sinkMu_);
        sinks_.Put(Entry{nanos, level, consoleOnly, 0, msg.size()}, msg);
        sinks_.Drain();
        return;
      }
    }
    // The bytes join the queue's one text buffer: no allocation per entry, and the writer reads
    // the batch from one place.
    const size_t offset = pendingText_.size();
    pendingText_.append(msg);
    pending_.push_back(Entry{nanos, level, consoleOnly, offset, msg.size()});
    ++enqueued_;
    // Wake the writer once per batch: when it sleeps for lack of entries, or when it is gathering
    // and the queue is half full.
    bool wake = writerWaiting_ == Waiting::ForEntries ||
                (writerWaiting_ == Waiting::Gathering && pending_.size() >= capacity_ / 2);
    if (wake) writerWaiting_ = Waiting::No;
    q.unlock();
    if (wake) writerCv_.notify_one();
  }

  void Flush() {
    std::unique_lock q(queueMu_);
    uint64_t target = enqueued_;
    ++doneWaiters_;
    if (writerWaiting_ != Waiting::No) {
      writerWaiting_ = Waiting::No;
      writerCv_.notify_one();
    }
    doneCv_.wait(q, [&] { return written_ >= target || state_ == State::Sync; });
    --doneWaiters_;
  }

  void SetMaxBytes(uint64_t bytes) {
    std::lock_guard s(sinkMu_);
    sinks_.file.SetMaxBytes(bytes);
  }

  int SetConsoleFd(int fd) {
    Flush();
    std::lock_guard s(sinkMu_);
    int old = sinks_.consoleFd;
    sinks_.consoleFd = fd;
    return old;
  }

 private:
  enum class State { Sync, Async, Draining };
  // What the writer sleeps on, so that callers wake it once per batch instead of once per entry.
  enum class Waiting { No, ForEntries, Gathering };
  // How long the writer lets entries gather after the first one of a batch.
  static constexpr auto kGatherFor = std::chrono::milliseconds(1);

  void startWriter() {
    // The writer takes no signals: they belong to whichever task waits for them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    writer_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_setname_np(writer_.native_handle(), "log-writer");
  }

  void stopLocked() {
    {
      std::lock_guard q(queueMu_);
      if (state_ != State::Async) return;
      state_ = State::Draining;
    }
    writerCv_.notify_one();
    writer_.join();
    {
      std::lock_guard q(queueMu_);
      state_ = State::Sync;
      written_ = enqueued_;
    }
    doneCv_.notify_all();
    spaceCv_.notify_all();
  }

  void run() {
    std::vector<Entry> batch;
    batch.reserve(capacity_);
    std::string batchText;
    std::unique_lock q(queueMu_);
    auto stopping = [&] { return state_ != State::Async || doneWaiters_ > 0; };
    // Whoever wakes the writer clears writerWaiting_ so that only one of them notifies; a wake
    // that finds nothing to do sets it again before sleeping on.
    auto until = [&](Waiting why, auto ready) {
      return [this, why, ready] {
        if (ready()) return true;
        writerWaiting_ = why;
        return false;
      };
    };
    for (;;) {
      writerCv_.wait(q, until(Waiting::ForEntries, [&] { return !pending_.empty() || stopping(); }));
      // Under load, a wake and a write per entry would cost more than formatting it: let a batch
      // gather for a moment.
      writerCv_.wait_for(q, kGatherFor,
                         until(Waiting::Gathering, [&] { return stopping() || pending_.size() >= capacity_ / 2; }));
      writerWaiting_ = Waiting::No;
      if (pending_.empty()) {
        if (state_ != State::Async) return;  // draining and nothing left
        // Woken by a Flush that found everything written already: back to sleep.
        writerCv_.wait(q, until(Waiting::ForEntries, [&] { return !pending_.empty() || state_ != State::Async; }));
        writerWaiting_ = Waiting::No;
        continue;
      }
      batch.swap(pending_);
      batchText.swap(pendingText_);
      uint64_t upTo = enqueued_;
      if (spaceWaiters_ > 0) spaceCv_.notify_all();
      q.unlock();
      try {
        std::lock_guard s(sinkMu_);
        for (const Entry& e : batch) sinks_.Put(e, std::string_view(batchText).substr(e.offset, e.size));
        sinks_.Drain();
      } catch (const std::exception&) {
        // Out of memory while formatting: the rest of this batch is lost, the writer lives on.
      }
      batch.clear();
      release(batchText);
      q.lock();
      written_ = upTo;
      if (doneWaiters_ > 0) doneCv_.notify_all();
    }
  }

  std::mutex lifeMu_;  // Start/Stop

  std::mutex queueMu_;
  std::condition_variable writerCv_;  // writer waits for entries
  std::condition_variable spaceCv_;   // callers wait for room
  std::condition_variable doneCv_;    // Flush and callers during draining wait for the writer
  State state_ = State::Sync;
  std::vector<Entry> pending_;
  std::string pendingText_;  // the pending entries' messages, one after another
  size_t capacity_ = kDefaultQueueCapacity;
  uint64_t enqueued_ = 0;
  uint64_t written_ = 0;
  int spaceWaiters_ = 0;
  int doneWaiters_ = 0;
  Waiting writerWaiting_ = Waiting::No;
  std::thread writer_;

  std::mutex sinkMu_;
  Sinks sinks_;
};

// Never destroyed: entries logged by other objects' destructors at exit still find it.
Logger& logger() {
  static Logger* l = new Logger;
  return *l;
}

}  // namespace

void Init(std::string_view logPath, std::string_view logFileName, int logLevel) {
  createPathIfNotExist(std::string(logPath));
  logger().Start(detail::JoinPath(logPath, logFileName), logLevel);
}

void createPathIfNotExist(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return;
  if (errno != ENOENT) return;
  if (::mkdir(path.c_str(), 0777) != 0) {
    std::string msg = "create path " + path + " err";
    std::fwrite(msg.data(), 1, msg.size(), stdout);
    std::fflush(stdout);
  }
}

bool Enabled(Level level) { return static_cast<int>(level) <= gLevel.load(std::memory_order_relaxed); }

void SetLevel(int logLevel) { gLevel.store(logLevel, std::memory_order_relaxed); }

int GetLevel() { return gLevel.load(std::memory_order_relaxed); }

std::optional<int> ParseLevel(std::string_view name) {
  static constexpr std::string_view names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "warn") lower = "warning";
  for (int i = 0; i < 7; ++i) {
    if (names[i] == lower) return i;
  }
  if (lower.size() == 1 && lower[0] >= '0' && lower[0] <= '6') return lower[0] - '0';
  return std::nullopt;
}

void SetMaxBytes(uint64_t bytes) { logger().SetMaxBytes(bytes); }

void Write(Level level, std::string_view msg) {
  if (!Enabled(level)) return;
  logger().Push(nowNanos(), level, false, msg);
}

void ReuseLineBuffer(std::string& line) { release(line); }

void Flush() { logger().Flush(); }

void Shutdown() { logger().Stop(); }

namespace detail {
void vwritef(Level level, fmt::string_view format, fmt::format_args args) {
  fmt::memory_buffer buf;
  fmt::vformat_to(std::back_inserter(buf), format, args);
  Write(level, std::string_view(buf.data(), buf.size()));
}

void raisePanic(std::string msg) {
  Write(Level::Panic, msg);
  Flush();
  throw PanicError(msg);
}
}  // namespace detail

namespace testing {
void SetClock(Clock clock) { gClock.store(clock); }
int SetConsoleFd(int fd) { return logger().SetConsoleFd(fd); }
void SetQueueCapacity(std::size_t entries) { gQueueCapacity.store(entries == 0 ? kDefaultQueueCapacity : entries); }
}  // namespace testing

}  // namespace com::log
