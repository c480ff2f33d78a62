// setup.json as the operator writes it, decoded into the setup record.
// Input: the file's text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "com/log/log.h"
#include "com/util/json.h"
#include "game/setup/setup.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  com::log::SetLevel(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  game::setup::ServerCfg cfg;
  if (auto err = com::util::ParseJson(cfg, text)) {
    if (err->empty()) __builtin_trap();  // a refusal must say why
    return 0;
  }
  // What was taken is within the ranges the server relies on.
  if (cfg.SaveIntervalSec < 0 || cfg.SaveIntervalSec > 86400) __builtin_trap();
  if (cfg.StopTimeoutSec < 1 || cfg.StopTimeoutSec > 3600) __builtin_trap();
  if (cfg.LogLevel < 0 || cfg.LogLevel > 6) __builtin_trap();
  if (cfg.LogMaxMiB < 1 || cfg.LogMaxMiB > (int64_t{1} << 30)) __builtin_trap();
  return 0;
}
