// A string-keyed hash map split into 16 independently locked submaps, so that
// many indexing threads rarely wait for one another.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"

namespace hybridstore {

template <class V>
class ShardedMap {
public:
  static constexpr size_t SUBMAP_COUNT = 16;
  static_assert((SUBMAP_COUNT & (SUBMAP_COUNT - 1)) == 0 && SUBMAP_COUNT > 1, "submaps are chosen by top hash bits");
  static constexpr unsigned SUBMAP_BITS = __builtin_ctzll(SUBMAP_COUNT);

  // The value stays valid while nothing is inserted; the store only reads
  // after indexing has ended.
  const V* find(std::string_view key) const {
    const Shard& shard = shard_for(key);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.map.find(absl::string_view(key.data(), key.size()));
    return it == shard.map.end() ? nullptr : &it->second;
  }

  V* find(std::string_view key) {
    Shard& shard = shard_for(key);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.map.find(absl::string_view(key.data(), key.size()));
    return it == shard.map.end() ? nullptr : &it->second;
  }

  // The submap a key belongs to, and f(map) run under that submap's lock: for
  // merging many keys with one lock each.
  size_t submap_of(std::string_view key) const {
    return absl::Hash<absl::string_view>{}(absl::string_view(key.data(), key.size())) >> (64 - SUBMAP_BITS);
  }
  template <class F>
  void with_submap(size_t i, F&& f) {
    std::lock_guard<std::mutex> lock(shards_[i].mutex);
    f(shards_[i].map);
  }

  size_t size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::lock_guard<std::mutex> lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }

  // f(key, value) for every entry, submap after submap, each under its lock.
  template <class F>
  void for_each(F&& f) const {
    for (const Shard& s : shards_) {
      std::lock_guard<std::mutex> lock(s.mutex);
      for (const auto& kv : s.map) f(kv.first, kv.second);
    }
  }

private:
  struct Shard {
    mutable std::mutex mutex;
    absl::flat_hash_map<std::string, V> map;
  };

  // The top bits pick the submap; the submap itself uses the low bits.
  Shard& shard_for(std::string_view key) { return shards_[submap_of(key)]; }
  const Shard& shard_for(std::string_view key) const { return shards_[submap_of(key)]; }

  std::array<Shard, SUBMAP_COUNT> shards_;
};

}  // namespace hybridstore
