// INI values as the manage server sends them, resolved with their "%(name)" references, then read
// the ways the server reads them.
// Input: entries separated by 0x01 bytes, each "key=value" (split at the first '='); a later
// entry of the same key replaces an earlier one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "com/cfgs/store.h"
#include "com/log/log.h"
#include "pb/msg_config.pb.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Whether a line of `v` holds a "%(" with a ")" after it: a reference left to resolve.
bool hasReference(std::string_view v) {
  for (size_t at = v.find("%("); at != std::string_view::npos; at = v.find("%(", at + 1)) {
    size_t lineEnd = v.find('\n', at);
    if (v.substr(at + 2, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - at - 2).find(')') !=
        std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  com::log::SetLevel(1);  // the parser's errors are expected here; keep the run quiet
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  pb::MsgOriginalCfgs msg;
  std::unordered_map<std::string, std::string> sent;
  while (!in.empty()) {
    size_t cut = in.find('\x01');
    std::string_view entry = in.substr(0, cut);
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
    size_t eq = entry.find('=');
    auto* kv = msg.add_inicfg();
    kv->set_key(std::string(entry.substr(0, eq)));
    if (eq != std::string_view::npos) kv->set_value(std::string(entry.substr(eq + 1)));
    sent[kv->key()] = kv->value();
  }
  com::cfgs::ConfigStore store;
  com::cfgs::ParseIni(msg, store);

  check(store.ini_map.size() == sent.size());
  for (const auto& [key, value] : store.ini_map) {
    // Either resolved completely, or (a value that does not settle) kept as sent.
    check(!hasReference(value) || value == sent.at(key));
    check(store.IniString(key) == value);
    (void)store.IniInt(key);
    (void)store.IniFloat(key);
    (void)store.IniBool(key);
    // "[space]key" is also reachable as (space, key); an empty space means the bare key.
    if (key.starts_with('[')) {
      if (size_t close = key.find(']'); close != std::string::npos && close > 1) {
        check(store.GetIniString(std::string_view(key).substr(1, close - 1), std::string_view(key).substr(close + 1)) ==
              value);
      }
    }
  }
  return 0;
}
