/*
 * Turns a second and a message into the text of a console line and a file line, and works out
 * names for rotated log files. MakeStamp does the time-dependent work once per second: it fills a
 * Stamp with the local day and a ready-made line start per level. The line functions then append
 * that start and the message, so a Stamp must be filled before it reaches them. Messages for the
 * file pass through AppendValue, which quotes and escapes; console messages are copied and padded.
 * Apart from the constant tables nothing is shared, so results depend on the arguments and, in
 * MakeStamp, the local time zone.
 */
#include "com/log/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace com::log::detail {
namespace {

// The three tables and the prefix arrays in Stamp share one index, the level's number, so a new
// level has to be added to all of them at the same position.
constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
constexpr std::string_view kTags[] = {"PANI", "FATA", "ERRO", "WARN", "INFO", "DEBU", "TRAC"};
constexpr std::string_view kColours[] = {"31", "31", "31", "33", "36", "37", "37"};
constexpr size_t kConsoleWidth = 44;
constexpr char kHex[] = "0123456789abcdef";

// Clamping keeps the index inside the seven-element tables whatever number was cast to Level: 9
// gives 6 (trace), -1 gives 0 (panic).
size_t levelIndex(Level level) { return static_cast<size_t>(std::clamp(static_cast<int>(level), 0, 6)); }

// C++ division rounds toward zero, which would put the day before the epoch into day 0. With a =
// -18000 and b = 86400 the quotient is 0 with a remainder, and the signs differ, so the result is
// -1.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct Rune {
  char32_t r;
  size_t len;
  bool ok;
};

// Decodes the UTF-8 sequence at s[i]; overlong forms, surrogates and values past U+10FFFF are
// invalid and consume a single byte.
Rune decode(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1, true};
  // Lead bytes C0 and C1 are left out because they could only encode values below 0x80, which
  // would be overlong.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {char32_t((c & 0x1F) << 6 | (b(1) & 0x3F)), 2, true};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3, true};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4, true};
  }
  return {0xFFFD, 1, false};
}

// Printable non-ASCII code points are written as they are. Not printable: C1 controls, spaces
// other than the ASCII space, line and paragraph separators, format characters, private use and
// the noncharacters ending in FFFE/FFFF.
bool printable(char32_t r) {
  if (r < 0xA0) return false;  // callers handle ASCII themselves
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kHidden[] = {
      {0x00A0, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x1680, 0x1680},    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},    {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // Masking off the lowest bit and the plane number catches both noncharacters of a plane in one
  // test: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  for (const Range& h : kHidden) {
    if (r >= h.lo && r <= h.hi) return false;
  }
  return true;
}

// What each byte is to a logfmt value: bare (needs no quotes), plain (written as it is inside
// quotes) or special (escaped, or the start of a UTF-8 sequence).
enum ByteKind : uint8_t { kSpecial, kPlain, kBare };

// A space or '=' is plain but not bare: one of them forces quotes around the value, yet needs no
// escape inside them.
constexpr std::array<uint8_t, 256> kByteKinds = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    bool plain = c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    t[c] = bare ? kBare : plain ? kPlain : kSpecial;
  }
  return t;
}();

uint8_t kindOf(char c) { return kByteKinds[static_cast<unsigned char>(c)]; }

// The end of the run of bytes from `i` that go inside quotes as they are (not kSpecial).
size_t plainRunEnd(std::string_view s, size_t i) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: special are the controls and the bytes from 0x80 (below 0x20 as
  // signed bytes), DEL, '"' and '\\'.
  const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F), quote = _mm_set1_epi8('"'),
                backslash = _mm_set1_epi8('\\');
  while (i + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    const int mask = _mm_movemask_epi8(special);
    // Bit k of the mask stands for byte i + k, so the lowest set bit is the first special byte:
    // mask 0b1000 returns i + 3.
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < s.size() && kindOf(s[i]) != kSpecial) ++i;
  return i;
}

// Writes exactly `digits` digits, highest first, with leading zeros; 0x1B with two digits gives
// "1b" after the prefix.
void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  out.append(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

void MakeStamp(int64_t sec, Stamp& st) {
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  localtime_r(&t, &tm);
  long off = tm.tm_gmtoff;
  long absOff = off < 0 ? -off : off;
  st.sec = sec;
  // Adding the offset before dividing makes the day change at local midnight: second 57600 at
  // +08:00 is 57600 + 28800 = 86400, day 1.
  st.day = floorDiv(sec + off, 86400);
  // The sign is written apart from the absolute offset, since dividing a negative one would put a
  // minus on hours and minutes alike. An offset of -12600 gives "-03:30".
  auto r = fmt::format_to_n(st.rfc3339, sizeof(st.rfc3339) - 1, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}",
                            tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                            off < 0 ? '-' : '+', absOff / 3600, absOff / 60 % 60);
  // format_to_n reports the length the full text would have had, so it is capped at what fits in
  // the buffer.
  st.rfc3339Len = std::min(r.size, sizeof(st.rfc3339) - 1);
  auto c = fmt::format_to_n(st.console, sizeof(st.console) - 1, "{:04}-{:02}-{:02} {:02}:{:02}:{:02}",
                            tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The terminator is needed because the buffer is appended below as a C string.
  st.console[std::min(c.size, sizeof(st.console) - 1)] = '\0';
  for (size_t i = 0; i < st.consolePrefix.size(); ++i) {
    std::string& con = st.consolePrefix[i];
    con.assign("\x1b[");
    con.append(kColours[i]);
    con.push_back('m');
    con.append(kTags[i]);
    con.append("\x1b[0m[");
    con.append(st.console);
    con.append("] ");
    std::string& file = st.filePrefix[i];
    file.assign("time=");
    // The colons in the time are not bare characters, so AppendValue puts it in quotes, while the
    // level names stay unquoted.
    AppendValue(file, std::string_view(st.rfc3339, st.rfc3339Len));
    file.append(" level=");
    AppendValue(file, kNames[i]);
    file.append(" msg=");
  }
}

void AppendValue(std::string& out, std::string_view value) {
  // An empty value also passes this test and adds nothing, not even quotes.
  if (std::all_of(value.begin(), value.end(), [](char c) { return kindOf(c) == kBare; })) {
    out.append(value);
    return;
  }
  out.push_back('"');
  size_t i = 0;
  while (i < value.size()) {
    // Runs of bytes written as they are go in one piece.
    const size_t run = plainRunEnd(value, i);
    out.append(value.data() + i, run - i);
    i = run;
    if (i == value.size()) break;
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            appendHex(out, "\\x", c, 2);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    Rune r = decode(value, i);
    if (!r.ok) {
      // The original byte is written, not the replacement character from decode, so the log still
      // shows what was in the message.
      appendHex(out, "\\x", c, 2);
    } else if (printable(r.r)) {
      out.append(value.substr(i, r.len));
    } else if (r.r < 0x10000) {
      appendHex(out, "\\u", r.r, 4);
    } else {
      appendHex(out, "\\U", r.r, 8);
    }
    i += r.len;
  }
  out.push_back('"');
}

void AppendFileLine(std::string& out, const Stamp& st, Level level, std::string_view msg) {
  out.append(st.filePrefix[levelIndex(level)]);
  // A line feed inside the message comes out as \n in text, which keeps one entry on one line.
  AppendValue(out, msg);
  out.push_back('\n');
}

void AppendConsoleLine(std::string& out, const Stamp& st, Level level, std::string_view msg) {
  out.append(st.consolePrefix[levelIndex(level)]);
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  out.append(msg);
  // Only a short message is padded: counting stops at the width (traced messages are long).
  size_t n = RuneCountUpTo(msg, kConsoleWidth);
  // Width is counted in code points, not bytes, so accented text still lines up. "ok" counts 2 and
  // gets 42 spaces.
  if (n < kConsoleWidth) out.append(kConsoleWidth - n, ' ');
  out.append(" \n");
}

size_t RuneCountUpTo(std::string_view s, size_t limit) {
  // An ASCII start is counted a byte a rune, eight bytes at a time.
  size_t ascii = 0;
  // Stopping at the limit keeps the fast loop from overshooting it: with 44 it covers at most 40
  // bytes, and the loop below counts the rest.
  const size_t upTo = std::min(s.size(), limit);
  while (ascii + 8 <= upTo) {
    uint64_t word;
    std::memcpy(&word, s.data() + ascii, 8);
    // A set high bit in one of the eight bytes means non-ASCII; the test gives the same answer in
    // either byte order.
    if ((word & 0x8080808080808080ULL) != 0) break;
    ascii += 8;
  }
  size_t n = ascii;
  for (size_t i = ascii; i < s.size() && n < limit; ++n) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decode(s, i).len;
  }
  return n;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The bound includes path.size() so that a trailing slash yields one last empty part, which is
  // skipped; after the final part pos is size + 1 and the loop ends.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real name can be folded away. "a/../.." pops "a" and then keeps "..", while "/.."
      // stays at "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  // An empty dir must not reach the join below, where the added slash would make a relative name
  // absolute. Two empty parts give an empty string, not ".".
  if (dir.empty()) return name.empty() ? std::string() : CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return CleanPath(joined);
}

std::string PeriodFileName(std::string_view base, int64_t day) {
  using namespace std::chrono;
  // The day count is already local, so it is converted as a plain calendar date with no further
  // zone shift: 19737 gives 20240115.
  year_month_day ymd{sys_days{days{day}}};
  return fmt::format("{}.{:04}{:02}{:02}0000", base, static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string MinuteSuffix(const Stamp& st) {
  // console is "2024-01-15 13:45:09"
  const char* c = st.console;
  // Skips the separators at positions 4, 7, 10 and 13 and drops the seconds, giving
  // ".202401151345" for the time above.
  return std::string{'.', c[0], c[1], c[2], c[3], c[5], c[6], c[8], c[9], c[11], c[12], c[14], c[15]};
}

bool IsRotatedName(std::string_view fileName, std::string_view baseName) {
  // The 13 is the dot plus twelve digits. Checking the size first also makes the index of the dot
  // valid.
  if (fileName.size() != baseName.size() + 13 || !fileName.starts_with(baseName)) return false;
  if (fileName[baseName.size()] != '.') return false;
  std::string_view digits = fileName.substr(baseName.size() + 1);
  // Only digits are required, not a real date, so a suffix such as ".999999999999" matches too.
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace com::log::detail
