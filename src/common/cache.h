// Cache: a concurrent map with a maximum number of entries whose entries expire a fixed span
// after they were inserted (time-to-live) or after they were last read or written (time-to-idle).
// At capacity an insertion first drops expired entries, then the entry stamped longest ago.
//
//   common::Cache<Key, Lease> leases(2'048, common::Cache<Key, Lease>::Expiry::TimeToIdle, common::Duration::from_secs(600));
//   leases.insert(key, lease);
//   if (auto lease = leases.get(key)) ...        // a copy; time-to-idle restarts its span
//   leases.for_each([](const Key&, const Lease& l) { ... });   // live entries, not touched
//
// One mutex guards the whole cache: its users keep a few thousand entries and hold the lock for
// one map operation. Callbacks run under it and must not use the same cache.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/duration.h"
#include "common/instant.h"
#include "common/siphash.h"

namespace common {

template <typename K, typename V>
class Cache {
 public:
  enum class Expiry : std::uint8_t { TimeToLive, TimeToIdle };

  Cache(std::size_t capacity, Expiry expiry, Duration span, MonotonicClock clock = Instant::now)
      : capacity_(capacity), expiry_(expiry), span_(span), clock_(std::move(clock)) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  std::size_t capacity() const { return capacity_; }

  // A copy of the live entry; a time-to-idle entry's span starts again.
  template <typename Q>
  std::optional<V> get(const Q& key) {
    std::lock_guard lock(mutex_);
    auto it = live(key, clock_());
    if (it == entries_.end()) return std::nullopt;
    return it->second.value;
  }
  template <typename Q>
  bool contains(const Q& key) {
    return get(key).has_value();
  }
  // What get does to the entry, without the copy: false when it has no live entry.
  template <typename Q>
  bool touch(const Q& key) {
    std::lock_guard lock(mutex_);
    return live(key, clock_()) != entries_.end();
  }

  // Inserts or replaces; the entry's span starts now. A cache of capacity 0 keeps nothing.
  void insert(K key, V value) {
    std::lock_guard lock(mutex_);
    if (capacity_ == 0) return;
    Instant now = clock_();
    if (auto it = entries_.find(key); it != entries_.end()) {
      it->second.value = std::move(value);
      stamp(it, now);
      return;
    }
    make_room(now);
    order_.push_back(key);
    entries_.emplace(std::move(key), Entry{std::move(value), now, std::prev(order_.end())});
  }

  // Inserts when the key has no live entry and there is room without evicting a live one; false
  // (nothing changed) otherwise. Under one hold of the lock, so of concurrent callers for one key
  // one gets true.
  bool try_insert(K key, V value) {
    std::lock_guard lock(mutex_);
    Instant now = clock_();
    if (live(key, now) != entries_.end()) return false;
    purge(now);
    if (entries_.size() >= capacity_) return false;
    order_.push_back(key);
    entries_.emplace(std::move(key), Entry{std::move(value), now, std::prev(order_.end())});
    return true;
  }

  // A copy of the live entry, else of make()'s value inserted as by insert(): under one hold of
  // the lock, so concurrent callers for one key all get the same value.
  template <typename Make>
  V get_or_insert_with(const K& key, Make&& make) {
    std::lock_guard lock(mutex_);
    Instant now = clock_();
    if (auto it = live(key, now); it != entries_.end()) return it->second.value;
    V value = std::invoke(std::forward<Make>(make));
    if (capacity_ == 0) return value;
    make_room(now);
    order_.push_back(key);
    entries_.emplace(key, Entry{value, now, std::prev(order_.end())});
    return value;
  }

  template <typename Q>
  std::optional<V> remove(const Q& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    std::optional<V> out;
    if (!expired(it->second, clock_())) out = std::move(it->second.value);
    order_.erase(it->second.position);
    entries_.erase(it);
    return out;
  }

  // Every live entry, in no particular order; reading does not restart a time-to-idle span.
  template <typename F>
  void for_each(F&& f) {
    std::lock_guard lock(mutex_);
    Instant now = clock_();
    purge(now);
    for (const auto& [k, e] : entries_) std::invoke(f, k, std::as_const(e.value));
  }

  // Live entries.
  std::size_t size() {
    std::lock_guard lock(mutex_);
    purge(clock_());
    return entries_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    order_.clear();
  }

 private:
  struct Entry {
    V value;
    Instant stamped;
    typename std::list<K>::iterator position;  // in `order_`, oldest stamp first
  };
  using Map = std::unordered_map<K, Entry, siphash::Hasher, std::equal_to<>>;

  bool expired(const Entry& e, Instant now) const { return now.saturating_duration_since(e.stamped) >= span_; }
  void stamp(typename Map::iterator it, Instant now) {
    it->second.stamped = now;
    order_.splice(order_.end(), order_, it->second.position);
  }
  template <typename Q>
  typename Map::iterator live(const Q& key, Instant now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return it;
    if (expired(it->second, now)) {
      order_.erase(it->second.position);
      entries_.erase(it);
      return entries_.end();
    }
    if (expiry_ == Expiry::TimeToIdle) stamp(it, now);
    return it;
  }
  // At capacity: the expired entries leave, then, if none did, the one stamped longest ago.
  void make_room(Instant now) {
    if (entries_.size() < capacity_) return;
    purge(now);
    if (entries_.size() >= capacity_) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }
  // Stamps only grow along `order_`, so the expired entries are its front.
  void purge(Instant now) {
    while (!order_.empty()) {
      auto it = entries_.find(order_.front());
      if (!expired(it->second, now)) break;
      entries_.erase(it);
      order_.pop_front();
    }
  }

  const std::size_t capacity_;
  const Expiry expiry_;
  const Duration span_;
  MonotonicClock clock_;
  std::mutex mutex_;
  std::list<K> order_;
  Map entries_{0, siphash::Hasher{}, std::equal_to<>()};
};

}  // namespace common
