// ShardedMap: a hash map split into a power-of-two number of shards, each behind its own
// readers-writer lock, keyed by SipHash-1-3 under random keys drawn for each map. Readers of
// different shards never meet; a lookup holds one shard's read lock while the caller reads the
// entry, an update holds its write lock.
//
//   common::ShardedMap<std::string, Record> table;
//   table.insert(id, record);
//   table.with(std::string_view(id), [](const Record& r) { use(r); });   // under the read lock
//   table.with_mut(id, [](Record& r) { ++r.count; });                     // under the write lock
//   table.for_each([](const std::string& k, const Record& r) { ... });    // shard by shard
//
// The callbacks run under a shard lock: they must not touch the same map again (a walk that wants
// to remove entries collects their keys first).
#pragma once

#include <bit>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "common/siphash.h"

namespace common {

namespace sharded_map {
// A power of two above 1: four shards per processor, at least 4.
std::size_t default_shard_count();

// The hash an operation has just taken of its key to pick the shard, for the shard's table to use
// instead of hashing the same bytes again. It answers only for that very key object of that very
// map, and only while the operation's lookup runs (it is cleared before any callback of the
// caller's), so a table that meets another key, another map's or its own rehash hashes afresh.
struct Stash {
  const void* owner = nullptr;
  const void* key = nullptr;
  std::size_t hash = 0;
};
inline thread_local Stash stash;

class Stashed {
 public:
  Stashed(const void* owner, const void* key, std::size_t hash) { stash = Stash{owner, key, hash}; }
  ~Stashed() { stash = Stash{}; }
  Stashed(const Stashed&) = delete;
  Stashed& operator=(const Stashed&) = delete;
};

// The shard tables' hasher: the stashed hash of the key being looked up, else the map's own.
struct ShardHasher {
  using is_transparent = void;
  const siphash::Hasher* owner = nullptr;
  template <typename T>
  std::size_t operator()(const T& value) const {
    const Stash& s = stash;
    if (s.key == static_cast<const void*>(&value) && s.owner == owner) return s.hash;
    return (*owner)(value);
  }
};
}  // namespace sharded_map

template <typename K, typename V>
class ShardedMap {
 public:
  explicit ShardedMap(std::size_t shards = sharded_map::default_shard_count())
      : count_(std::bit_ceil(shards < 2 ? std::size_t{2} : shards)),
        shift_(64 - std::countr_zero(count_)),
        shards_(std::make_unique<Shard[]>(count_)) {
    for (std::size_t i = 0; i < count_; ++i)
      shards_[i].entries = Map(0, sharded_map::ShardHasher{&hasher_}, std::equal_to<>());
  }
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  std::size_t shard_count() const { return count_; }

  // Runs f(const V&) under the shard's read lock; false when the key is absent.
  template <typename Q, typename F>
  bool with(const Q& key, F&& f) const {
    const std::size_t hash = hasher_(key);
    const Shard& s = shards_[index_of_hash(hash)];
    std::shared_lock lock(s.mutex);
    auto it = find_hashed(s.entries, key, hash);
    if (it == s.entries.end()) return false;
    std::invoke(f, std::as_const(it->second));
    return true;
  }
  // Runs f(V&) under the shard's write lock; false when the key is absent.
  template <typename Q, typename F>
  bool with_mut(const Q& key, F&& f) {
    const std::size_t hash = hasher_(key);
    Shard& s = shards_[index_of_hash(hash)];
    std::unique_lock lock(s.mutex);
    auto it = find_hashed(s.entries, key, hash);
    if (it == s.entries.end()) return false;
    std::invoke(f, it->second);
    return true;
  }
  template <typename Q>
  std::optional<V> get(const Q& key) const {
    std::optional<V> out;
    with(key, [&](const V& v) { out = v; });
    return out;
  }
  template <typename Q>
  bool contains(const Q& key) const {
    return with(key, [](const V&) {});
  }

  // Inserts or replaces; the value replaced, if any.
  std::optional<V> insert(K key, V value) {
    const std::size_t hash = hasher_(key);
    Shard& s = shards_[index_of_hash(hash)];
    std::unique_lock lock(s.mutex);
    auto [it, fresh] = [&] {
      sharded_map::Stashed stashed(&hasher_, &key, hash);
      return s.entries.try_emplace(std::move(key), std::move(value));
    }();
    if (fresh) return std::nullopt;
    // try_emplace left `value` untouched when the key was present.
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }
  // Inserts only when the key is absent; true when it did.
  bool try_insert(K key, V value) {
    const std::size_t hash = hasher_(key);
    Shard& s = shards_[index_of_hash(hash)];
    std::unique_lock lock(s.mutex);
    sharded_map::Stashed stashed(&hasher_, &key, hash);
    return s.entries.try_emplace(std::move(key), std::move(value)).second;
  }
  // Under one hold of the write lock: the entry, created by make() when absent, then f(V&).
  template <typename Make, typename F>
  decltype(auto) upsert(K key, Make&& make, F&& f) {
    const std::size_t hash = hasher_(key);
    Shard& s = shards_[index_of_hash(hash)];
    std::unique_lock lock(s.mutex);
    auto it = find_hashed(s.entries, key, hash);
    if (it == s.entries.end()) {
      V made = std::invoke(make);
      sharded_map::Stashed stashed(&hasher_, &key, hash);
      it = s.entries.try_emplace(std::move(key), std::move(made)).first;
    }
    return std::invoke(f, it->second);
  }

  template <typename Q>
  std::optional<V> remove(const Q& key) {
    return remove_if(key, [](const V&) { return true; });
  }
  // Removes the entry only when pred(const V&) holds for it, under one hold of the write lock.
  template <typename Q, typename P>
  std::optional<V> remove_if(const Q& key, P&& pred) {
    const std::size_t hash = hasher_(key);
    Shard& s = shards_[index_of_hash(hash)];
    std::unique_lock lock(s.mutex);
    auto it = find_hashed(s.entries, key, hash);
    if (it == s.entries.end() || !std::invoke(pred, std::as_const(it->second))) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.entries.erase(it);
    return out;
  }

  // Visits the shards in order, each under its read lock; f(const K&, const V&) may return false
  // to end the walk. False when the walk was ended early.
  template <typename F>
  bool for_each(F&& f) const {
    for (std::size_t i = 0; i < count_; ++i) {
      std::shared_lock lock(shards_[i].mutex);
      for (const auto& [k, v] : shards_[i].entries) {
        if constexpr (std::is_same_v<std::invoke_result_t<F&, const K&, const V&>, bool>) {
          if (!std::invoke(f, k, v)) return false;
        } else {
          std::invoke(f, k, v);
        }
      }
    }
    return true;
  }
  // The same under each shard's write lock, with f(const K&, V&).
  template <typename F>
  void for_each_mut(F&& f) {
    for (std::size_t i = 0; i < count_; ++i) {
      std::unique_lock lock(shards_[i].mutex);
      for (auto& [k, v] : shards_[i].entries) std::invoke(f, std::as_const(k), v);
    }
  }

  // The sum of the shards' entry counts, each read under its read lock.
  std::size_t size() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      std::shared_lock lock(shards_[i].mutex);
      n += shards_[i].entries.size();
    }
    return n;
  }
  bool empty() const { return size() == 0; }
  void clear() {
    for (std::size_t i = 0; i < count_; ++i) {
      std::unique_lock lock(shards_[i].mutex);
      shards_[i].entries.clear();
    }
  }

 private:
  using Map = std::unordered_map<K, V, sharded_map::ShardHasher, std::equal_to<>>;
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    Map entries{0, sharded_map::ShardHasher{}, std::equal_to<>()};
  };
  std::size_t index_of_hash(std::size_t hash) const {
    // The high bits pick the shard; the map inside the shard reduces the same hash by a prime.
    return static_cast<std::size_t>(static_cast<std::uint64_t>(hash) >> shift_) & (count_ - 1);
  }
  // The shard table's find of `key`, whose hash under this map's key is `hash`.
  template <typename M, typename Q>
  auto find_hashed(M& entries, const Q& key, std::size_t hash) const {
    sharded_map::Stashed stashed(&hasher_, &key, hash);
    return entries.find(key);
  }

  siphash::Hasher hasher_;
  std::size_t count_;
  int shift_;
  std::unique_ptr<Shard[]> shards_;
};

// A set of keys: a map to nothing.
template <typename K>
using ShardedSet = ShardedMap<K, std::monostate>;

}  // namespace common
