// The dirty-word filter: built from a word list as the manage server sends it, then asked about a
// text as a player writes it.
// Input: the words, one a line ('\n'), up to the first 0x00 byte; the text after it (all of it,
// bytes that are not UTF-8 included). Without a 0x00 byte the whole input is both.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "com/cfgs/store.h"
#include "com/log/log.h"
#include "pb/msg_config.pb.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Characters as the filter counts them: a byte that starts no valid sequence counts as one.
size_t characters(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      auto x = static_cast<unsigned char>(s[i + k]);
      ok = (x & 0xC0) == 0x80;
      c = (c << 6) | (x & 0x3F);
    }
    if (ok && ((len == 2 && c < 0x80) || (len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
               (len == 4 && (c < 0x10000 || c > 0x10FFFF)))) {
      ok = false;
    }
    i += ok ? len : 1;
    ++n;
  }
  return n;
}

bool hasNoise(std::string_view s) {
  for (char c : s) {
    // The noise characters outside ASCII all start with one of these bytes.
    auto b = static_cast<unsigned char>(c);
    if (c == ' ' || (c >= '\t' && c <= '\r') || c == '|' || c == '&' || c == '%' || c == '$' || c == '@' || c == '*' ||
        b == 0xC2 || b == 0xE1 || b == 0xE2 || b == 0xE3) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  com::log::SetLevel(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t split = in.find('\0');
  std::string_view list = in.substr(0, split);
  std::string_view text = split == std::string_view::npos ? in : in.substr(split + 1);

  pb::MsgOriginalCfgs msg;
  auto* words = msg.add_dirtywords();
  words->set_key("chat");
  while (!list.empty()) {
    size_t at = list.find('\n');
    words->add_value(std::string(list.substr(0, at)));
    list = at == std::string_view::npos ? std::string_view() : list.substr(at + 1);
  }
  auto store = com::cfgs::NewCfgStore();
  com::cfgs::ParseDirtyWords(msg, *store);

  const std::string filtered = store->Filter("chat", text);
  const std::string starred = store->Replace("chat", text, U'*');
  const std::string wide = store->Replace("chat", text, U'口');
  const auto [word, valid] = store->Validate("chat", text);

  // Filtering only takes away; replacing keeps one character for each.
  check(filtered.size() <= text.size());
  check(characters(starred) == characters(text));
  check(characters(wide) == characters(text));
  check(valid == word.empty());
  // Where no noise character can hide a word, Validate sees what Filter sees.
  if (!hasNoise(text)) check(valid == (filtered == text));
  if (!valid) check(word.size() <= text.size());
  return 0;
}
