// INI values as the manage server sends them, resolved with their "%(name)" references.
// Input: entries separated by 0x01 bytes, each "key=value" (split at the first '=').
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "com/cfgs/store.h"
#include "com/log/log.h"
#include "pb/msg_config.pb.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  com::log::SetLevel(1);  // the parser's errors are expected here; keep the run quiet
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  pb::MsgOriginalCfgs msg;
  while (!in.empty()) {
    size_t cut = in.find('\x01');
    std::string_view entry = in.substr(0, cut);
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
    size_t eq = entry.find('=');
    auto* kv = msg.add_inicfg();
    kv->set_key(std::string(entry.substr(0, eq)));
    if (eq != std::string_view::npos) kv->set_value(std::string(entry.substr(eq + 1)));
  }
  com::cfgs::SConfigStore store;
  com::cfgs::ParserIni(msg, store);
  return 0;
}
