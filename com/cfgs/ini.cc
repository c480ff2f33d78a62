// INI values: loading and the resolution of "%(name)" references between them.
#include <string>
#include <string_view>

#include "com/cfgs/store.h"
#include "com/log/log.h"
#include "pb/msg_config.pb.h"

namespace com::cfgs {

namespace {

// A chain of references resolves in one replacement per link; a value that is still changing
// after this many replacements refers to itself, directly or through others.
constexpr int kMaxReplacements = 1024;
// A value that grows past this is expanding a reference cycle.
constexpr size_t kMaxValueSize = 64 << 10;
// Each replacement scans and moves the rest of the value: the bytes one value's expansion may
// touch, and all values' together. Real values take a few kilobytes at most; without these bounds
// a few kilobytes of self-references or of references to earlier, already large values take
// seconds and gigabytes, since every value may grow to the limit above and every later one may
// copy it again.
constexpr size_t kMaxWorkPerValue = 256 << 10;
constexpr size_t kMaxWorkTotal = 8 << 20;

// The leftmost match at or after `from` of the greedy pattern %\(.*\) : a "%(" and the last ")"
// after it on the same line. Returns false when there is none. Looks at each line once: when the
// first "%(" of a line has no ")" after it, no later one on that line has either.
bool findRef(std::string_view v, size_t from, size_t& begin, size_t& end) {
  while ((begin = v.find("%(", from)) != std::string_view::npos) {
    size_t lineEnd = v.find('\n', begin);
    if (lineEnd == std::string_view::npos) lineEnd = v.size();
    size_t close = v.substr(begin, lineEnd - begin).rfind(')');
    if (close != std::string_view::npos && close >= 2) {
      end = begin + close + 1;
      return true;
    }
    from = lineEnd;  // nothing closes on this line
  }
  return false;
}

}  // namespace

void ParseIni(const pb::MsgOriginalCfgs& source, ConfigStore& out) {
  for (const auto& kv : source.inicfg()) out.ini_map.insert_or_assign(kv.key(), kv.value());

  // Each replacement inserts the referenced entry's current text, references and all; the
  // following rounds resolve those, so chains resolve whatever order the entries come in.
  size_t workTotal = 0;
  size_t overBudget = 0;  // values left unresolved once all values' work is spent
  std::string_view firstOverBudget;
  for (auto& [key, stored] : out.ini_map) {
    std::string value = stored;
    size_t b = 0, e = 0;
    int n = 0;
    size_t work = 0;
    enum { Settled, Cycle, Grows, Moves, Budget } end = Settled;
    // What comes before a match holds no reference and never will: replacing the match leaves it
    // as it is, so the next search starts at the match.
    while (findRef(value, b, b, e)) {
      std::string_view name = std::string_view(value).substr(b + 2, e - b - 3);
      auto it = out.ini_map.find(name);
      // Entries other than this one's `stored` keep their text while this value resolves, and
      // `stored` is not `value`: the view stays valid across the replacement.
      std::string_view repl = it == out.ini_map.end() ? std::string_view() : std::string_view(it->second);
      const size_t cost = value.size() - b + repl.size();
      if (++n > kMaxReplacements) {
        end = Cycle;
        break;
      }
      if (value.size() > kMaxValueSize) {
        end = Grows;
        break;
      }
      if (work + cost > kMaxWorkPerValue) {
        end = Moves;
        break;
      }
      if (workTotal + cost > kMaxWorkTotal) {
        end = Budget;
        break;
      }
      work += cost;
      workTotal += cost;
      value.replace(b, e - b, repl);
    }
    switch (end) {
      case Cycle:
        com::log::Errorf("ini {} does not settle after {} references (it refers to itself): kept unresolved", key,
                         kMaxReplacements);
        continue;
      case Grows:
        com::log::Errorf(
            "ini {} does not settle: it grows past {} bytes (it refers to itself or to very large values): kept "
            "unresolved",
            key, kMaxValueSize);
        continue;
      case Moves:
        com::log::Errorf(
            "ini {} does not settle within {} bytes of expansion (it refers to itself or to very large values): kept "
            "unresolved",
            key, kMaxWorkPerValue);
        continue;
      default:
        break;
    }
    if (end == Budget) {
      if (overBudget++ == 0) firstOverBudget = key;
      continue;
    }
    stored = std::move(value);
  }
  if (overBudget > 0) {
    com::log::Errorf(
        "ini references take more than {} bytes of expansion in all: {} values kept unresolved, {} among them",
        kMaxWorkTotal, overBudget, firstOverBudget);
  }
}

}  // namespace com::cfgs
