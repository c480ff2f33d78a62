/*
 * Finds listed words in UTF-8 text with an Aho-Corasick automaton that steps by character, not by
 * byte. The constructor builds the automaton from the word list, and the const methods only read
 * it afterwards. Text is first decoded into units that remember their byte range, then matchEnds
 * gives the length of the longest word ending at each unit. Filter and Replace turn those lengths
 * into a mask of units to drop or overwrite, while Validate discards noise units before matching
 * and reports the first hit.
 */
#include "com/cfgs/dirty.h"

#include <algorithm>
#include <deque>

namespace com::cfgs {

namespace {

// One past the last code point, so an undecodable byte can never compare equal to a real
// character, while the same byte in a word and in the text still matches.
constexpr char32_t kBadByte = 0x110000;

// Node in the high half, character in the low half: node 2 with 'a' (0x61) gives 0x200000061, so
// no two edges share a key.
uint64_t edge(int32_t node, char32_t ch) { return (static_cast<uint64_t>(node) << 32) | ch; }

// White space as Unicode defines it, plus the separators people slip between letters.
bool isNoise(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case U'|':
    case U'&':
    case U'%':
    case U'$':
    case U'@':
    case U'*':
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Example for the three-byte branch: U+574F splits into 0x5, 0x1D and 0x0F, giving the bytes E5 9D
// 8F.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x110000) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out += "\xEF\xBF\xBD";  // not a character: U+FFFD
  }
}

}  // namespace

std::vector<DirtyFilter::Unit> DirtyFilter::decode(std::string_view s) {
  std::vector<Unit> units;
  units.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    // Number of continuation bytes the lead byte announces; 4 stands for a byte that cannot start
    // a character.
    size_t need = b0 < 0x80 ? 0 : (b0 >> 5) == 0x6 ? 1 : (b0 >> 4) == 0xE ? 2 : (b0 >> 3) == 0x1E ? 3 : 4;
    char32_t c = need == 0 ? b0 : need == 1 ? (b0 & 0x1F) : need == 2 ? (b0 & 0x0F) : (b0 & 0x07);
    // The last byte of the sequence has index i + need, so a text ending in a lone 0xC3 fails here
    // before anything past the end is read.
    bool ok = need < 4 && i + need < s.size();
    for (size_t k = 1; ok && k <= need; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if (ok && ((need == 1 && c < 0x80) || (need == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
               (need == 3 && (c < 0x10000 || c > 0x10FFFF)))) {
      ok = false;
    }
    if (!ok) {
      // Only one byte is given up, and decoding resumes at the next, so 0xC3 followed by 'a' still
      // yields the 'a'. Units therefore cover the text without gaps, which lets callers copy
      // unmatched bytes through unchanged.
      units.push_back({kBadByte + b0, static_cast<uint32_t>(i), 1});
      ++i;
      continue;
    }
    units.push_back({c, static_cast<uint32_t>(i), static_cast<uint32_t>(need + 1)});
    i += need + 1;
  }
  return units;
}

// The single zero in each table is the root node; with words_ at 0 the public methods return
// before decoding.
DirtyFilter::DirtyFilter() : fail_{0}, out_{0} {}

DirtyFilter::DirtyFilter(const std::vector<std::string>& words) : fail_{0}, out_{0} {
  // Edges listed per node for the breadth-first pass, since goto_ can only be asked about a known
  // node and character.
  std::vector<std::vector<std::pair<char32_t, int32_t>>> children(1);
  for (const auto& w : words) {
    auto units = decode(w);
    if (units.empty()) continue;
    int32_t node = 0;
    for (const Unit& u : units) {
      // The next free node number is the current size of fail_, so children, fail_ and out_ must
      // each grow by one per new node. "he" then "she" makes nodes 1, 2 and 3, 4, 5.
      auto [it, fresh] = goto_.try_emplace(edge(node, u.ch), static_cast<int32_t>(fail_.size()));
      if (fresh) {
        children[static_cast<size_t>(node)].emplace_back(u.ch, it->second);
        children.emplace_back();
        fail_.push_back(0);
        out_.push_back(0);
      }
      node = it->second;
    }
    // A repeated word reaches the same node and stores the same length again, so it changes no
    // match.
    out_[static_cast<size_t>(node)] = static_cast<uint32_t>(units.size());
    ++words_;
  }
  // Breadth first, so a node's fail target is finished before the node itself.
  std::deque<int32_t> queue;
  // First-level nodes keep the root as fail target; sent through the loop below, they would find
  // their own edge from the root and point to themselves.
  for (auto [ch, child] : children[0]) queue.push_back(child);
  while (!queue.empty()) {
    int32_t u = queue.front();
    queue.pop_front();
    for (auto [ch, v] : children[static_cast<size_t>(u)]) {
      int32_t f = fail_[static_cast<size_t>(u)];
      int32_t target = 0;
      // Looks for the longest proper suffix that is also a path from the root. For "she" after
      // "he", the parent "sh" fails to "h", which has an edge 'e', so node 5 fails to node 2.
      for (;;) {
        auto it = goto_.find(edge(f, ch));
        if (it != goto_.end()) {
          target = it->second;
          break;
        }
        if (f == 0) break;
        f = fail_[static_cast<size_t>(f)];
      }
      fail_[static_cast<size_t>(v)] = target;
      // Inherits words that end here as a suffix: with "abcde" and "cd", the node for "abcd" is no
      // word itself but gets 2 from "cd".
      out_[static_cast<size_t>(v)] = std::max(out_[static_cast<size_t>(v)], out_[static_cast<size_t>(target)]);
      queue.push_back(v);
    }
  }
}

// Each fail step leads to a shallower node, so the loop ends at the root at the latest, and a
// character that continues nothing returns 0.
int32_t DirtyFilter::next(int32_t node, char32_t ch) const {
  for (;;) {
    auto it = goto_.find(edge(node, ch));
    if (it != goto_.end()) return it->second;
    if (node == 0) return 0;
    node = fail_[static_cast<size_t>(node)];
  }
}

std::vector<uint32_t> DirtyFilter::matchEnds(const std::vector<Unit>& units) const {
  std::vector<uint32_t> ends(units.size(), 0);
  if (words_ == 0) return ends;
  int32_t node = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    node = next(node, units[i].ch);
    ends[i] = out_[static_cast<size_t>(node)];
  }
  return ends;
}

namespace {
// Marks every unit covered by a match; ends are visited in order, so each unit is marked once.
std::vector<bool> covered(const std::vector<uint32_t>& ends) {
  std::vector<bool> mask(ends.size(), false);
  size_t markedTo = 0;  // units below this index are decided
  for (size_t i = 0; i < ends.size(); ++i) {
    if (ends[i] == 0) continue;
    size_t from = std::max(markedTo, i + 1 - ends[i]);
    for (size_t k = from; k <= i; ++k) mask[k] = true;
    markedTo = i + 1;
  }
  return mask;
}
}  // namespace

std::string DirtyFilter::Filter(std::string_view text) const {
  if (words_ == 0) return std::string(text);
  auto units = decode(text);
  auto mask = covered(matchEnds(units));
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < units.size(); ++i) {
    if (!mask[i]) out.append(text.substr(units[i].offset, units[i].len));
  }
  return out;
}

std::string DirtyFilter::Replace(std::string_view text, char32_t ch) const {
  if (words_ == 0) return std::string(text);
  auto units = decode(text);
  auto mask = covered(matchEnds(units));
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < units.size(); ++i) {
    if (mask[i]) {
      // One replacement per unit, not per byte, so the size can change: the eight bytes of "x坏蛋y"
      // become "x**y".
      appendUtf8(out, ch);
    } else {
      out.append(text.substr(units[i].offset, units[i].len));
    }
  }
  return out;
}

std::pair<std::string, bool> DirtyFilter::Validate(std::string_view text) const {
  if (words_ == 0) return {"", true};
  auto units = decode(text);
  // Erasing before matching makes the letters around the noise neighbours; the remaining offsets
  // still refer to the original text.
  std::erase_if(units, [](const Unit& u) { return isNoise(u.ch); });
  auto ends = matchEnds(units);
  for (size_t i = 0; i < ends.size(); ++i) {
    if (ends[i] == 0) continue;
    std::string word;
    // Copied unit by unit because noise may lie between them: "b a d" matches at offsets 0, 2 and
    // 4 and returns "bad".
    for (size_t k = i + 1 - ends[i]; k <= i; ++k) word.append(text.substr(units[k].offset, units[k].len));
    return {word, false};
  }
  return {"", true};
}

}  // namespace com::cfgs
