/*
 * Implements the row index, the store's queries and the sequence that loads a configuration.
 * Reload fills the store's maps in a fixed order and stops if the tables fail; afterwards the
 * const queries only read them. Table lookups go from the table name to its RowMap, which probes
 * an array of hash slots for the position of a row in a vector. Typed INI reads build on
 * GetIniString, and the numeric key lists build on Keys.
 */
#include "com/cfgs/store.h"

#include <algorithm>

#include "com/cfgs/convert.h"
#include "com/cfgs/registry.h"
#include "com/log/log.h"
#include "pb/msg_config.pb.h"

namespace com::cfgs {

// Rows by key.

RowMap::const_iterator RowMap::find(std::string_view key) const {
  // Without slots the mask below would wrap around to all ones and the probe would read outside
  // the array.
  if (slots_.empty()) return rows_.end();
  const size_t mask = slots_.size() - 1;
  const size_t hash = Hash(key);
  // The loop needs no bound: try_emplace keeps at least half of the slots free, so a probe for an
  // absent key reaches a 0.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    uint64_t s = slots_[i];
    if (s == 0) return rows_.end();
    // The low hash bits chose the starting slot, so comparing the upper 32 bits rejects most other
    // keys without touching their rows. Equal upper halves can still belong to different keys,
    // hence the text comparison that follows.
    if ((s >> 32) == (static_cast<uint64_t>(hash) >> 32)) {
      auto it = rows_.begin() + static_cast<std::ptrdiff_t>((s & 0xFFFFFFFF) - 1);
      if (it->first == key) return it;
    }
  }
}

// The slot count stays a power of two, as the masks require, and at least twice n. For n = 100,
// want doubles from 16 to 256, the first power not below 200. A smaller request never shrinks the
// index.
void RowMap::reserve(size_t n) {
  rows_.reserve(n);
  size_t want = 16;
  while (want < 2 * n) want *= 2;
  if (want > slots_.size()) rehash(want);
}

// Rebuilds the index from the rows, which do not move. Hashes are computed again because a slot
// keeps just the upper half. Keys in rows_ are distinct, so finding a free slot takes no key
// comparison. slots must be a power of two greater than the row count.
void RowMap::rehash(size_t slots) {
  slots_.assign(slots, 0);
  const size_t mask = slots - 1;
  for (size_t r = 0; r < rows_.size(); ++r) {
    const size_t hash = Hash(rows_[r].first);
    size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slotOf(hash, r);
  }
}

std::pair<Row*, bool> RowMap::try_emplace(std::string_view key, size_t hash) {
  // Grows before probing, since a rehash would invalidate the slot found. With 16 slots the ninth
  // row triggers it: 2 * 9 = 18 exceeds 16, giving 32. The check also runs for a key that turns
  // out to be present.
  if (2 * (rows_.size() + 1) > slots_.size()) rehash(std::max<size_t>(16, 2 * slots_.size()));
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  for (;; i = (i + 1) & mask) {
    uint64_t s = slots_[i];
    if (s == 0) break;
    if ((s >> 32) == (static_cast<uint64_t>(hash) >> 32)) {
      value_type& v = rows_[(s & 0xFFFFFFFF) - 1];
      if (v.first == key) return {&v.second, false};
    }
  }
  // rows_.size() is the index the new row is about to get, so the slot must be computed before the
  // append.
  slots_[i] = slotOf(hash, rows_.size());
  // The vector's allocator is handed on to both the key string and the Row, so they draw on the
  // same memory resource as the map.
  rows_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
  return {&rows_.back().second, true};
}

std::shared_ptr<ConfigStore> NewCfgStore() { return std::make_shared<ConfigStore>(); }

google::protobuf::ArenaOptions ConfigStore::arenaOptions() {
  google::protobuf::ArenaOptions o;
  // Arena blocks start at 4 KiB and grow up to 1 MiB, so a small store stays cheap and a large one
  // needs few allocations.
  o.start_block_size = 4 * 1024;
  o.max_block_size = 1024 * 1024;
  return o;
}

const Row* ConfigStore::FindKey(std::string_view table, std::string_view key) const {
  auto t = conf_tables.find(table);
  if (t == conf_tables.end()) return nullptr;
  auto r = t->second.rows.find(key);
  return r == t->second.rows.end() ? nullptr : &r->second;
}

std::optional<size_t> ConfigStore::GetLength(std::string_view table) const {
  auto t = conf_tables.find(table);
  if (t == conf_tables.end()) return std::nullopt;
  return t->second.rows.size();
}

// Stops at the first row that lacks the field or that fn rejects, by which time fn may already
// have run on other rows. An empty table gives true without calling fn.
bool ConfigStore::MapTable(std::string_view table, std::string_view field,
                           const std::function<bool(const Value&)>& fn) const {
  auto t = conf_tables.find(table);
  if (t == conf_tables.end()) {
    com::log::Warnf("table {} not found", table);
    return false;
  }
  for (const auto& [key, row] : t->second.rows) {
    const Value* v = row.Get(field);
    if (v == nullptr) {
      com::log::Warnf("table {} field {} not found", table, field);
      return false;
    }
    if (!fn(*v)) {
      com::log::Warnf("table {} field {} handle error", table, field);
      return false;
    }
  }
  return true;
}

std::vector<std::string> ConfigStore::Keys(std::string_view table) const {
  auto t = conf_tables.find(table);
  if (t == conf_tables.end()) {
    com::log::Warnf("table {} not found", table);
    return {};
  }
  std::vector<std::string> keys;
  keys.reserve(t->second.rows.size());
  for (const auto& [key, row] : t->second.rows) keys.emplace_back(key);
  // Byte order, not numeric: "10" comes before "9".
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<int64_t> ConfigStore::KeysInt(std::string_view table) const {
  std::vector<int64_t> out;
  for (const auto& k : Keys(table)) {
    int64_t v = 0;
    // One key that does not convert discards the whole list, so an empty result can also mean a
    // bad key, an absent table or a table without rows.
    if (ParseInt64(k, v) != NumResult::Ok) return {};
    out.push_back(v);
  }
  // Sorted again as numbers, because Keys delivers text order.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<double> ConfigStore::KeysFloat64(std::string_view table) const {
  std::vector<double> out;
  for (const auto& k : Keys(table)) {
    double v = 0;
    if (ParseFloat64(k, v) != NumResult::Ok) return {};
    out.push_back(v);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// INI reads.

std::optional<std::string> ConfigStore::GetIniString(std::string_view space, std::string_view key) const {
  // Space "Db" and key "port" look up "[Db]port". With an empty space the view is searched
  // directly and no string is built.
  auto it = space.empty() ? ini_map.find(key) : ini_map.find("[" + std::string(space) + "]" + std::string(key));
  if (it == ini_map.end()) return std::nullopt;
  return it->second;
}

std::optional<int64_t> ConfigStore::GetIniInt(std::string_view space, std::string_view key) const {
  auto s = GetIniString(space, key);
  int64_t v = 0;
  if (!s || ParseInt64(*s, v) != NumResult::Ok) return std::nullopt;
  return v;
}

std::optional<float> ConfigStore::GetIniFloat(std::string_view space, std::string_view key) const {
  auto s = GetIniString(space, key);
  float v = 0;
  if (!s || ParseFloat32(*s, v) != NumResult::Ok) return std::nullopt;
  return v;
}

std::optional<bool> ConfigStore::GetIniBool(std::string_view space, std::string_view key) const {
  auto s = GetIniString(space, key);
  if (!s) return std::nullopt;
  return ParseBool(*s);
}

// Dirty words.

std::string ConfigStore::Filter(std::string_view name, std::string_view old) const {
  auto it = dirty_words.find(name);
  return it == dirty_words.end() ? std::string(old) : it->second.Filter(old);
}

std::string ConfigStore::Replace(std::string_view name, std::string_view old, char32_t ch) const {
  auto it = dirty_words.find(name);
  return it == dirty_words.end() ? std::string(old) : it->second.Replace(old, ch);
}

std::pair<std::string, bool> ConfigStore::Validate(std::string_view name, std::string_view old) const {
  auto it = dirty_words.find(name);
  return it == dirty_words.end() ? std::pair<std::string, bool>{"", true} : it->second.Validate(old);
}

void ParseDirtyWords(const pb::MsgOriginalCfgs& source, ConfigStore& out) {
  for (const auto& list : source.dirtywords()) {
    // DirtyFilter is built from the whole word list here, once per load, so queries reuse it.
    std::vector<std::string> words(list.value().begin(), list.value().end());
    out.dirty_words.insert_or_assign(list.key(), DirtyFilter(words));
  }
}

// The loading sequence.

Err Reload(const pb::MsgOriginalCfgs& in, ConfigStore& out) {
  ParseIni(in, out);
  // On an error the INI values and possibly some tables are already in out, which is why the
  // caller must discard it.
  if (auto err = ParseTables(in, out)) return err;
  ParseDirtyWords(in, out);
  ParseOtherFiles(in, out);
  // Runs last so that callbacks see the results of every earlier step.
  afterLoad(out);
  return std::nullopt;
}

}  // namespace com::cfgs
