// Process-wide levelled logger.
//
// Every entry goes to the console (standard error, coloured) and to a daily-rotated file under
// the log directory. Entries are written by one background writer in the order they were
// logged; Flush() waits until everything logged before it has been handed to both outputs.
//
// Formats use fmt placeholders ("{}"), e.g. Infof("start success. listening on {}", addr).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace com::log {

// Most severe first; the number is what Init takes as its level.
enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// Raised by Panic/Panicf after the entry has been written and flushed.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sets the logger up: creates the directory, the rotating file writer and its link.
// Called once, first thing in main, before any other task exists.
void Init(std::string_view logPath, std::string_view logFileName, int logLevel);

// Creates `path` (one level, mode 0777 before umask) when it does not exist. On failure prints
// "create path <path> err" on standard output without a line end.
void createPathIfNotExist(const std::string& path);

// Any task. True when an entry of this level would be written.
bool Enabled(Level level);

// Any task. Sets the level (0 panic .. 6 trace); Init does this too. Before Init it is info.
void SetLevel(int logLevel);

// Any task. The current level number.
int GetLevel();

// Any task; never waits. The level number of a name ("trace", "Warning", "warn") or of a digit
// 0 to 6; nullopt for anything else.
std::optional<int> ParseLevel(std::string_view name);

// Any task. The most bytes the log folder's files (the current one included) may take together;
// 0 removes the limit. Applied at the next entry: the oldest files go first, then the current
// file is rotated early (see rotating_file.h).
void SetMaxBytes(uint64_t bytes);

// Any task; never fails. Hands one finished message to the writer (its bytes are copied: the
// caller may reuse its buffer at once).
void Write(Level level, std::string_view msg);

// Any task. Empties `line`, a buffer its caller keeps for building log lines one after another
// (Write copies what it is given); a buffer one huge line blew up is freed instead of kept.
void ReuseLineBuffer(std::string& line);

// Any task. Blocks until every entry logged before the call has been written out.
void Flush();

// Flushes and stops the writer; later entries are written synchronously. Also runs at exit.
void Shutdown();

// Hooks for tests.
namespace testing {
using Clock = std::chrono::system_clock::time_point (*)();
// Any task. Time source for the entries' time stamps; nullptr restores the system clock.
void SetClock(Clock clock);
// Any task. Flushes, then sends console lines to `fd` instead of standard error; returns the
// previous descriptor.
int SetConsoleFd(int fd);
// Any task. Queue capacity (entries) used by the next Init; 0 restores the default.
void SetQueueCapacity(std::size_t entries);
}  // namespace testing

namespace detail {
template <class T>
constexpr bool isText = std::is_convertible_v<const T&, std::string_view>;

// Arguments one after another, with a space between two neighbours only when neither is text.
template <class... A>
std::string sprint(const A&... a) {
  std::string out;
  bool first = true;
  bool prevText = false;
  auto one = [&](const auto& v) {
    using T = std::decay_t<decltype(v)>;
    constexpr bool text = isText<T>;
    if (!first && !text && !prevText) out.push_back(' ');
    if constexpr (text) {
      out.append(std::string_view(v));
    } else {
      fmt::format_to(std::back_inserter(out), "{}", v);
    }
    first = false;
    prevText = text;
  };
  (one(a), ...);
  return out;
}

[[noreturn]] void raisePanic(std::string msg);

// Formats into a buffer on the stack (long lines only go to the heap) and writes the result.
void vwritef(Level level, fmt::string_view format, fmt::format_args args);
template <class... A>
void writef(Level level, fmt::format_string<A...> f, A&&... a) {
  vwritef(level, f, fmt::make_format_args(a...));
}
}  // namespace detail

template <class... A>
void Tracef(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::Trace)) detail::writef(Level::Trace, f, std::forward<A>(a)...);
}
template <class... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::Debug)) detail::writef(Level::Debug, f, std::forward<A>(a)...);
}
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::Info)) detail::writef(Level::Info, f, std::forward<A>(a)...);
}
template <class... A>
void Info(const A&... a) {
  if (Enabled(Level::Info)) Write(Level::Info, detail::sprint(a...));
}
template <class... A>
void Warnf(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::Warning)) detail::writef(Level::Warning, f, std::forward<A>(a)...);
}
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  if (Enabled(Level::Error)) detail::writef(Level::Error, f, std::forward<A>(a)...);
}
template <class... A>
void Error(const A&... a) {
  if (Enabled(Level::Error)) Write(Level::Error, detail::sprint(a...));
}
// Writes the entry, flushes the log, then throws PanicError carrying the message.
template <class... A>
[[noreturn]] void Panicf(fmt::format_string<A...> f, A&&... a) {
  detail::raisePanic(fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
[[noreturn]] void Panic(const A&... a) {
  detail::raisePanic(detail::sprint(a...));
}

}  // namespace com::log
