// Line formats of the two log outputs and the naming of the rotated files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "com/log/log.h"

namespace com::log::detail {

// One second of wall-clock time in local time, in both layouts the outputs use.
struct Stamp {
  int64_t sec = INT64_MIN;  // Unix seconds
  int64_t day = 0;          // days since 1970-01-01 counted in local time: the rotation period
  char rfc3339[32] = {};    // 2024-01-15T13:45:09+08:00
  size_t rfc3339Len = 0;
  char console[20] = {};  // 2024-01-15 13:45:09
  // Per level (Level's number), what every line of this second starts with in each output.
  std::array<std::string, 7> consolePrefix;
  std::array<std::string, 7> filePrefix;
};

// Any task. Fills `st` for Unix second `sec` in the process's local time zone. The line functions
// below take a stamp filled here.
void MakeStamp(int64_t sec, Stamp& st);

// Any task. Appends a value of the file format: bare when every character is an ASCII letter or
// digit or one of - . _ / @ ^ +, otherwise double-quoted with backslash escapes.
void AppendValue(std::string& out, std::string_view value);

// Any task. Appends `time="..." level=<name> msg=<value>` and a line feed.
void AppendFileLine(std::string& out, const Stamp& st, Level level, std::string_view msg);

// Any task. Appends the coloured console line: tag, [time], the message without one trailing
// line feed padded to 44 characters, a space and a line feed.
void AppendConsoleLine(std::string& out, const Stamp& st, Level level, std::string_view msg);

// Number of Unicode code points in `s`, counting stops at `limit`; a byte that starts no valid
// UTF-8 sequence counts as one.
size_t RuneCountUpTo(std::string_view s, size_t limit);

// Lexical clean-up of a slash-separated path: no "." elements, no doubled or trailing slashes,
// ".." folded where possible. An empty path gives ".".
std::string CleanPath(std::string_view path);

// `dir` and `name` joined with "/" and cleaned; empty parts are skipped.
std::string JoinPath(std::string_view dir, std::string_view name);

// `base` + ".YYYYmmddHHMM" of the start (local midnight) of period `day`.
std::string PeriodFileName(std::string_view base, int64_t day);

// ".YYYYmmddHHMM" of the local minute of `st`.
std::string MinuteSuffix(const Stamp& st);

// True when `fileName` is `baseName` followed by a dot and twelve digits.
bool IsRotatedName(std::string_view fileName, std::string_view baseName);

}  // namespace com::log::detail
