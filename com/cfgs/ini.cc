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
// A value that grows past this is expanding a reference cycle. Together with the replacement
// limit it bounds the work on one value to a few tens of megabytes of copying.
constexpr size_t kMaxValueSize = 64 << 10;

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

void ParserIni(const pb::MsgOriginalCfgs& source, SConfigStore& out) {
  for (const auto& kv : source.inicfg()) out.ini_map.insert_or_assign(kv.key(), kv.value());

  // Each replacement inserts the referenced entry's current text, references and all; the
  // following rounds resolve those, so chains resolve whatever order the entries come in.
  for (auto& [key, stored] : out.ini_map) {
    std::string value = stored;
    size_t b = 0, e = 0;
    int n = 0;
    bool settled = true;
    // What comes before a match holds no reference and never will: replacing the match leaves it
    // as it is, so the next search starts at the match.
    while (findRef(value, b, b, e)) {
      if (++n > kMaxReplacements || value.size() > kMaxValueSize) {
        settled = false;
        break;
      }
      std::string_view name = std::string_view(value).substr(b + 2, e - b - 3);
      auto it = out.ini_map.find(name);
      std::string repl = it == out.ini_map.end() ? std::string() : it->second;
      value.replace(b, e - b, repl);
    }
    if (!settled) {
      com::log::Errorf("ini {} does not settle after {} references (it refers to itself): kept unresolved", key,
                       kMaxReplacements);
      continue;
    }
    stored = std::move(value);
  }
}

}  // namespace com::cfgs
