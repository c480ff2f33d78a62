// The configuration store: text tables, INI values, dirty-word lists and other files of one
// configuration message, and the queries the rest of the server makes on them.
//
// A store is built by one task (the parsers below fill a fresh NewCfgStore()) and then published
// as std::shared_ptr<const ConfigStore>; from then on it never changes and any number of tasks
// read it without locks. Records live in the store's arena: a pointer to a record is valid while
// the store is; GetRecord hands out a shared_ptr that keeps the store alive.
#pragma once

#include <any>
#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <google/protobuf/arena.h>
#include <google/protobuf/message.h>

#include "com/cfgs/dirty.h"
#include "com/util/error.h"
#include "com/util/tostring.h"

namespace pb {
class MsgOriginalCfgs;
class MsgTableCfg;
}  // namespace pb

namespace com::cfgs {

using Err = com::util::Err;

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct TextEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
// Map keyed by text that is searched with a string_view, without making a string.
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, TextEq>;

// One cell: "int" gives int64_t, "bool" bool, "float" float, "string" std::string; a record column
// gives the record (owned by the store).
using Value = std::variant<int64_t, bool, float, std::string, const google::protobuf::Message*>;

// The record in `v` when it is a generated M; nullptr for anything else. Any task; never waits.
template <class M>
const M* AsRecord(const Value* v) {
  if (v == nullptr) return nullptr;
  auto* p = std::get_if<const google::protobuf::Message*>(v);
  // Each generated type has its own reflection object, so this also rules out dynamic messages.
  static const google::protobuf::Reflection* const mine = M::GetReflection();
  if (p == nullptr || *p == nullptr || (*p)->GetReflection() != mine) return nullptr;
  return static_cast<const M*>(*p);
}

// A row: column name (possibly empty) -> value. Rows are small (a record table keeps one cell,
// under the empty name), so the cells sit in a vector in the order they were first set. Rows,
// their cells and the tables' keys are allocated from their store's pool.
class Row {
 public:
  using allocator_type = std::pmr::polymorphic_allocator<std::byte>;
  using Cell = std::pair<std::pmr::string, Value>;

  Row() = default;
  explicit Row(const allocator_type& a) : cells_(a) {}
  Row(const Row& o, const allocator_type& a) : cells_(o.cells_, a) {}
  Row(Row&& o, const allocator_type& a) : cells_(std::move(o.cells_), a) {}
  Row(const Row&) = default;
  Row(Row&&) = default;
  Row& operator=(const Row&) = default;
  Row& operator=(Row&&) = default;

  // The value under `column`; nullptr when absent. Any task; never waits.
  const Value* Get(std::string_view column) const {
    for (const auto& c : cells_) {
      if (c.first == column) return &c.second;
    }
    return nullptr;
  }
  // The record under `column` when it is an M. Any task; never waits.
  template <class M>
  const M* Record(std::string_view column = {}) const {
    return AsRecord<M>(Get(column));
  }

  // The value under `column` for changing it; nullptr when absent. Building task.
  Value* Mutable(std::string_view column) {
    for (auto& c : cells_) {
      if (c.first == column) return &c.second;
    }
    return nullptr;
  }
  // The slot under `column`, made (holding 0) when absent. Building task.
  Value& Put(std::string_view column) {
    if (Value* v = Mutable(column)) return *v;
    return cells_
        .emplace_back(std::piecewise_construct, std::forward_as_tuple(column), std::forward_as_tuple(int64_t{0}))
        .second;
  }
  void Clear() { cells_.clear(); }

  size_t size() const { return cells_.size(); }
  std::pmr::vector<Cell>::const_iterator begin() const { return cells_.begin(); }
  std::pmr::vector<Cell>::const_iterator end() const { return cells_.end(); }

 private:
  std::pmr::vector<Cell> cells_;
};

// Row key text -> row. The rows sit in one vector in the order their keys first came, with an
// open-addressing index (linear probing, at most half full) of their keys' hashes: filling a table
// is an append and one probe per line, and a lookup usually reads one index slot and one key.
// Rows are never removed; a key given again reaches the same row. Rows and keys are allocated from
// the given memory resource (the store's pool).
class RowMap {
 public:
  using value_type = std::pair<std::pmr::string, Row>;
  using const_iterator = std::pmr::vector<value_type>::const_iterator;

  explicit RowMap(std::pmr::memory_resource* mr) : rows_(mr), slots_(mr) {}
  RowMap(RowMap&&) = default;
  RowMap& operator=(RowMap&&) = default;

  // Iteration yields (key, row) pairs; the order is not part of the interface. Any task.
  const_iterator begin() const { return rows_.begin(); }
  const_iterator end() const { return rows_.end(); }
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }

  // The (key, row) of `key`; end() when absent. Any task; never waits.
  const_iterator find(std::string_view key) const;

  // Room for n rows without moving any. Building task.
  void reserve(size_t n);
  // The row of `key`, made empty when absent (true when made). The row stays where it is until
  // the next row is added. Building task.
  std::pair<Row*, bool> try_emplace(std::string_view key) { return try_emplace(key, Hash(key)); }
  // The same with Hash(key) already known.
  std::pair<Row*, bool> try_emplace(std::string_view key, size_t hash);
  // Starts loading the index slot where a key of this hash begins its search, for a try_emplace
  // soon after; nothing else. Building task.
  void prefetch(size_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }
  // The hash the index uses for `key`. Any task.
  static size_t Hash(std::string_view key) { return TextHash{}(key); }

 private:
  // A slot holds 0 when free, else the upper half of the key's hash over (row index + 1).
  static uint64_t slotOf(size_t hash, size_t index) { return (hash & ~uint64_t{0xFFFFFFFF}) | (index + 1); }
  void rehash(size_t slots);

  std::pmr::vector<value_type> rows_;
  std::pmr::vector<uint64_t> slots_;
};

struct ConfTable {
  std::string name;  // the table's filename as sent
  RowMap rows;
};

// The key text of a scalar, as com::util::ToString writes it (integers in decimal, booleans as
// true/false, floats in shortest plain decimal, texts unchanged, other types empty). Numbers are
// written into an inline buffer, so integer keys cost no allocation. Must not outlive `v`.
class KeyText {
 public:
  template <class T>
  explicit KeyText(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      view_ = v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      auto r = std::to_chars(buf_, buf_ + sizeof buf_, v);
      view_ = std::string_view(buf_, static_cast<size_t>(r.ptr - buf_));
    } else if constexpr (std::is_pointer_v<T> && std::is_convertible_v<T, std::string_view>) {
      view_ = v == nullptr ? std::string_view() : std::string_view(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      view_ = std::string_view(v);
    } else {
      own_ = com::util::ToString(v);
      view_ = own_;
    }
  }
  KeyText(const KeyText&) = delete;
  KeyText& operator=(const KeyText&) = delete;

  std::string_view view() const { return view_; }

 private:
  char buf_[24];
  std::string own_;
  std::string_view view_;
};

// The key of a row keyed by several fields: their key texts joined by ",". JoinKey(3, 12) is "3,12".
template <class... T>
std::string JoinKey(const T&... parts) {
  std::string out;
  bool first = true;
  auto one = [&](const auto& p) {
    if (!first) out.push_back(',');
    first = false;
    out.append(KeyText(p).view());
  };
  (one(parts), ...);
  return out;
}

class ConfigStore {
 public:
  ConfigStore() = default;
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Text tables.

  // The row of `table` under the key text of `index`; nullptr if the table or the row is absent.
  // Any task; never waits.
  template <class K>
  const Row* Find(std::string_view table, const K& index) const {
    return FindKey(table, KeyText(index).view());
  }
  const Row* FindKey(std::string_view table, std::string_view key) const;

  // The value under `column` in that row; nullptr if table, row or column is absent.
  template <class K>
  const Value* GetValue(std::string_view table, const K& index, std::string_view column) const {
    const Row* r = Find(table, index);
    return r == nullptr ? nullptr : r->Get(column);
  }
  // The value as the type asked for; nullopt when absent or stored as another type.
  template <class K>
  std::optional<int64_t> GetValueInt(std::string_view table, const K& index, std::string_view column) const {
    return as<int64_t>(GetValue(table, index, column));
  }
  template <class K>
  std::optional<std::string> GetValueString(std::string_view table, const K& index, std::string_view column) const {
    return as<std::string>(GetValue(table, index, column));
  }
  template <class K>
  std::optional<float> GetValueFloat(std::string_view table, const K& index, std::string_view column) const {
    return as<float>(GetValue(table, index, column));
  }
  template <class K>
  std::optional<bool> GetValueBool(std::string_view table, const K& index, std::string_view column) const {
    return as<bool>(GetValue(table, index, column));
  }
  // The record under `column` (empty: the table's own record) when it is an M; nullptr when
  // absent or of another type. Valid while the store is. Any task; never waits.
  template <class M, class K>
  const M* GetRecord(std::string_view table, const K& index, std::string_view column = {}) const {
    return AsRecord<M>(GetValue(table, index, column));
  }

  // Number of rows; nullopt if the table is absent.
  std::optional<size_t> GetLength(std::string_view table) const;

  // Calls fn with each row's value under `field`, in no particular order. False at the first
  // failure, each logged at warning level: "table <t> not found", "table <t> field <f> not
  // found", "table <t> field <f> handle error" (fn returned false). Any task.
  bool MapTable(std::string_view table, std::string_view field, const std::function<bool(const Value&)>& fn) const;

  // All row keys sorted by byte value; empty (and "table <t> not found" logged) if absent.
  std::vector<std::string> Keys(std::string_view table) const;
  // Row keys as decimal integers, ascending; empty if any key does not convert.
  std::vector<int64_t> KeysInt(std::string_view table) const;
  // Row keys as doubles, ascending; empty if any key does not convert.
  std::vector<double> KeysFloat64(std::string_view table) const;

  // INI values. The full key is "[" space "]" key, or key when space is empty. nullopt when
  // absent or not convertible. Any task; never waits.
  std::optional<std::string> GetIniString(std::string_view space, std::string_view key) const;
  std::optional<int64_t> GetIniInt(std::string_view space, std::string_view key) const;
  std::optional<float> GetIniFloat(std::string_view space, std::string_view key) const;
  std::optional<bool> GetIniBool(std::string_view space, std::string_view key) const;
  std::optional<std::string> IniString(std::string_view key) const { return GetIniString({}, key); }
  std::optional<int64_t> IniInt(std::string_view key) const { return GetIniInt({}, key); }
  std::optional<float> IniFloat(std::string_view key) const { return GetIniFloat({}, key); }
  std::optional<bool> IniBool(std::string_view key) const { return GetIniBool({}, key); }

  // Dirty words of list `name` (texts are UTF-8). Without such a list the text is unchanged and
  // Validate gives ("", true). Any task; linear in the text's length.
  std::string Filter(std::string_view name, std::string_view old) const;
  std::string Replace(std::string_view name, std::string_view old, char32_t ch) const;
  std::pair<std::string, bool> Validate(std::string_view name, std::string_view old) const;

  // Where the store's records live; parsers and record creators allocate here. Building task.
  google::protobuf::Arena* arena() { return &arena_; }
  // Where rows and their keys live. Building task.
  std::pmr::memory_resource* pool() { return &pool_; }

 private:
  static google::protobuf::ArenaOptions arenaOptions();

  // First: they outlive every map that points into them. A store is built once and dropped
  // whole, so both only grow: few, large allocations instead of one or two per row.
  google::protobuf::Arena arena_{arenaOptions()};
  std::pmr::monotonic_buffer_resource pool_{16 * 1024};

 public:
  TextMap<ConfTable> conf_tables;
  TextMap<std::string> ini_map;
  TextMap<DirtyFilter> dirty_words;
  TextMap<std::any> OtherFiles;  // filled by other-file handlers

 private:
  template <class T>
  static std::optional<T> as(const Value* v) {
    if (v == nullptr) return std::nullopt;
    if (auto* p = std::get_if<T>(v)) return *p;
    return std::nullopt;
  }
};

// A new store with four empty maps.
std::shared_ptr<ConfigStore> NewCfgStore();

// The record of a published store, sharing the store's ownership: the record stays valid after
// the store has been replaced, for as long as the pointer is held. nullptr when absent or of
// another type. Any task; never waits.
template <class M, class K>
std::shared_ptr<const M> GetRecord(std::shared_ptr<const ConfigStore> store, std::string_view table, const K& index,
                                   std::string_view column = {}) {
  if (store == nullptr) return nullptr;
  const M* rec = store->GetRecord<M>(table, index, column);
  if (rec == nullptr) return nullptr;
  return std::shared_ptr<const M>(std::move(store), rec);
}

// Loading, on a store that is not yet published (building task).

// Parses every text table of source.tableCfgs into out.conf_tables, in order; a later table of the
// same name replaces an earlier one. Returns an error (and leaves `out` partly filled) when a
// ".key" definition cannot be used: the whole configuration must then be rejected.
Err ParseTables(const pb::MsgOriginalCfgs& source, ConfigStore& out);
// One table, as ParseTables does it.
Err ParseTable(const pb::MsgTableCfg& cfg, ConfigStore& out);

// Loads source.inicfg into out.ini_map and resolves "%(name)" references.
void ParseIni(const pb::MsgOriginalCfgs& source, ConfigStore& out);

// One filter per word list of source.dirtyWords; a later list of the same name replaces one.
void ParseDirtyWords(const pb::MsgOriginalCfgs& source, ConfigStore& out);

// The loading sequence: INI values, text tables, dirty words, other files, after-load callbacks.
// An error means the configuration is rejected and `out` must be thrown away.
Err Reload(const pb::MsgOriginalCfgs& in, ConfigStore& out);

}  // namespace com::cfgs
