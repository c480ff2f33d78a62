// Sensitive-word filter: one Aho-Corasick automaton over Unicode characters per word list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace com::cfgs {

class DirtyFilter {
 public:
  DirtyFilter();
  // Builds the automaton from the words (UTF-8); empty words are ignored. Building task only.
  explicit DirtyFilter(const std::vector<std::string>& words);

  // `text` without any occurrence of the words. Overlapping occurrences are all removed.
  // Any task; linear in the text's length.
  std::string Filter(std::string_view text) const;

  // `text` with every character of every occurrence replaced by `ch`. Any task; linear.
  std::string Replace(std::string_view text, char32_t ch) const;

  // Removes the noise characters (white space, | & % $ @ *) from `text`, then looks for the words.
  // ("", true) when none occurs; otherwise (word, false) for the occurrence that ends first (the
  // longest one among those ending there). Any task; linear.
  std::pair<std::string, bool> Validate(std::string_view text) const;

  size_t WordCount() const { return words_; }

 private:
  struct Unit {
    char32_t ch;      // code point, or 0x110000 + byte for a byte that is not valid UTF-8
    uint32_t offset;  // in the source text
    uint32_t len;     // bytes
  };
  static std::vector<Unit> decode(std::string_view text);
  // For each unit, the length in units of the longest word ending there (0: none).
  std::vector<uint32_t> matchEnds(const std::vector<Unit>& units) const;
  int32_t next(int32_t node, char32_t ch) const;

  // (node << 32 | character) -> child node; node 0 is the root.
  std::unordered_map<uint64_t, int32_t> goto_;
  std::vector<int32_t> fail_;
  std::vector<uint32_t> out_;  // longest word (in characters) ending at the node, via fail links
  size_t words_ = 0;
};

}  // namespace com::cfgs
