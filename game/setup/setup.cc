/*
 * Fills a ServerCfg from a parsed JSON value. DecodeJson takes the keys in a fixed order, and the
 * read helpers write a field only when its key is present and not null, so earlier values and
 * defaults survive. The first bad value throws std::invalid_argument, and fields decoded before it
 * keep what they were given. DecodeJson itself checks the limits that are narrower than a field's
 * type.
 */
#include "game/setup/setup.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "com/log/log.h"
#include "com/util/json.h"

namespace game::setup {

ServerCfg Setup;

namespace {

// A value as error messages show it: a scalar as written (long ones cut short), an array or object
// by its kind only. Writing out a container recurses once per level of nesting: a file nested a few
// hundred thousand levels deep would end the process on a stack overflow instead of an error.
std::string shown(const nlohmann::json& v) {
  if (v.is_array()) return "[...]";
  if (v.is_object()) return "{...}";
  constexpr size_t kMaxShown = 64;
  std::string text = v.dump();
  // The quotes count towards the limit: a string of 1000 letters dumps to 1002 characters, of
  // which 64 stay, plus the dots.
  if (text.size() > kMaxShown) text = text.substr(0, kMaxShown) + "...";
  return text;
}

// Never returns, so callers can use it as a guard: the conversion after a failed check is not
// reached.
[[noreturn]] void typeError(const nlohmann::json& v, const char* field, const char* want) {
  throw std::invalid_argument("json: cannot unmarshal " + std::string(v.type_name()) + " " + shown(v) +
                              " into field ServerCfg." + field + " of type " + want);
}

// Stores a whole number only if it fits Int, with separate checks for float, unsigned and signed
// values. A refused value leaves `out` unchanged.
template <class Int>
void readInt(const nlohmann::json& obj, const char* field, const char* want, Int& out) {
  const auto* v = com::util::FindKeyFold(obj, field);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_number_integer()) {
    // 8080.0 is still an integer in JSON's eyes
    if (v->is_number_float()) {
      // Range first: converting a double outside the integer's range is undefined.
      double d = v->get<double>();
      // The upper bound is exclusive: the largest 64-bit integer rounds up to 2^63 as a double.
      const double lo = static_cast<double>(std::numeric_limits<Int>::min());
      const double hiExclusive = static_cast<double>(std::numeric_limits<Int>::max()) + 1.0;
      // 7.0 passes, 90.5 fails the trunc test, and 1e300 fails the upper bound; failures fall
      // through to the type error.
      if (std::isfinite(d) && d >= lo && d < hiExclusive && std::trunc(d) == d) {
        out = static_cast<Int>(d);
        return;
      }
    }
    typeError(*v, field, want);
  }
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    // Compared as unsigned because a value above 2^63 - 1 would turn negative as int64_t. For a
    // uint32_t field, 4294967296 is refused.
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) typeError(*v, field, want);
    out = static_cast<Int>(u);
    return;
  }
  auto s = v->get<int64_t>();
  // Without the s > 0 test, -3 would become a huge unsigned number and be refused for int64_t too.
  if (s < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
      (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<Int>::max())))
    typeError(*v, field, want);
  out = static_cast<Int>(s);
}

void readString(const nlohmann::json& obj, const char* field, std::string& out) {
  const auto* v = com::util::FindKeyFold(obj, field);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) typeError(*v, field, "string");
  out = v->get<std::string>();
}

void readStrings(const nlohmann::json& obj, const char* field, std::vector<std::string>& out) {
  const auto* v = com::util::FindKeyFold(obj, field);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) typeError(*v, field, "[]string");
  // Collected apart, so a wrong element throws before `out` has changed.
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string()) typeError(e, field, "[]string");
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
}

}  // namespace

void DecodeJson(const nlohmann::json& j, ServerCfg& cfg) {
  if (j.is_null()) return;
  if (!j.is_object())
    throw std::invalid_argument("json: cannot unmarshal " + std::string(j.type_name()) + " into ServerCfg");
  readInt(j, "ID", "uint32", cfg.ID);
  readInt(j, "TcpPort", "int", cfg.TcpPort);
  readString(j, "TcpListenIp", cfg.TcpListenIp);
  readInt(j, "HttpPort", "int", cfg.HttpPort);
  readString(j, "NSQ", cfg.NSQ);
  readStrings(j, "NSQLookup", cfg.NSQLookup);
  readInt(j, "DBID", "int", cfg.DBID);
  readString(j, "DBName", cfg.DBName);
  readInt(j, "SaveIntervalSec", "int", cfg.SaveIntervalSec);
  // Tests the field, not the key, so the value already in `cfg` is checked even when the key is
  // missing.
  if (cfg.SaveIntervalSec < 0 || cfg.SaveIntervalSec > 86400) {
    throw std::invalid_argument("setup: SaveIntervalSec " + std::to_string(cfg.SaveIntervalSec) +
                                " is outside 0 to 86400 seconds");
  }
  if (const auto* v = com::util::FindKeyFold(j, "LogLevel"); v != nullptr && !v->is_null()) {
    // Stays empty for kinds that neither test takes, such as a list or 2.0. An unsigned number too
    // large for int64_t turns negative below and is refused as well.
    std::optional<int> level;
    if (v->is_string()) level = com::log::ParseLevel(v->get<std::string>());
    if (v->is_number_integer() && v->get<int64_t>() >= 0 && v->get<int64_t>() <= 6) level = v->get<int>();
    if (!level) {
      throw std::invalid_argument("setup: LogLevel " + shown(*v) +
                                  " is not one of trace, debug, info, warning, error, fatal, panic (or 6 to 0)");
    }
    cfg.LogLevel = *level;
  }
  readInt(j, "LogMaxMiB", "int", cfg.LogMaxMiB);
  if (cfg.LogMaxMiB < 1 || cfg.LogMaxMiB > (int64_t{1} << 30)) {
    throw std::invalid_argument("setup: LogMaxMiB " + std::to_string(cfg.LogMaxMiB) + " is outside 1 to 1073741824");
  }
  readInt(j, "StopTimeoutSec", "int", cfg.StopTimeoutSec);
  if (cfg.StopTimeoutSec < 1 || cfg.StopTimeoutSec > 3600) {
    throw std::invalid_argument("setup: StopTimeoutSec " + std::to_string(cfg.StopTimeoutSec) +
                                " is outside 1 to 3600 seconds");
  }
}

}  // namespace game::setup
