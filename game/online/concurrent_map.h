// A map safe to use from any task without an outside lock: sharded, each shard under a
// reader-writer lock.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace game::online {

template <class K, class V, size_t Shards = 32>
class ConcurrentMap {
 public:
  // Any task; never waits on anything but the shard's lock.
  std::optional<V> Load(const K& k) const {
    const Shard& s = shard(k);
    std::shared_lock lock(s.mu);
    auto it = s.m.find(k);
    if (it == s.m.end()) return std::nullopt;
    return it->second;
  }

  void Store(const K& k, V v) {
    Shard& s = shard(k);
    std::unique_lock lock(s.mu);
    s.m.insert_or_assign(k, std::move(v));
  }

  bool Delete(const K& k) {
    Shard& s = shard(k);
    std::unique_lock lock(s.mu);
    return s.m.erase(k) > 0;
  }

  // Calls f(key, value) for each entry, shard by shard, on a copy of the shard taken under its lock:
  // f runs without any lock held. Each entry present for the whole walk is seen once.
  void Range(const std::function<void(const K&, const V&)>& f) const {
    std::vector<std::pair<K, V>> copy;
    for (const Shard& s : shards_) {
      copy.clear();
      {
        std::shared_lock lock(s.mu);
        copy.reserve(s.m.size());
        for (const auto& kv : s.m) copy.emplace_back(kv.first, kv.second);
      }
      for (const auto& [k, v] : copy) f(k, v);
    }
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V> m;
  };
  Shard& shard(const K& k) { return shards_[std::hash<K>{}(k) % Shards]; }
  const Shard& shard(const K& k) const { return shards_[std::hash<K>{}(k) % Shards]; }

  std::array<Shard, Shards> shards_;
};

}  // namespace game::online
