// IdMap: a flat hash map keyed by stream id (open addressing, linear probing, Fibonacci hashing),
// for the per-stream tables that every packet touches. Lookups, insertions and removals allocate
// nothing once the table has grown to its working size.
//
//   quic::core::streams::IdMap<int> m;
//   m.try_emplace(id, 7);
//   if (int* v = m.find(id)) ++*v;
//
// Values move when the table grows and when a removal shifts its neighbours back, so a pointer
// from `find` is only good until the next insertion or removal; keep stable records behind a
// std::unique_ptr value.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quic/core/stream_id.h"

namespace quic::core::streams {

template <typename V>
class IdMap {
 public:
  V* find(StreamId id) {
    if (size_ == 0) return nullptr;
    for (std::size_t i = home(id.value);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.key == kEmpty) return nullptr;
      if (s.key == id.value) return &s.value;
    }
  }
  const V* find(StreamId id) const { return const_cast<IdMap*>(this)->find(id); }
  bool contains(StreamId id) const { return find(id) != nullptr; }

  // Inserts `value` unless `id` is present; the stored value and whether it was inserted.
  std::pair<V*, bool> try_emplace(StreamId id, V value) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    for (std::size_t i = home(id.value);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.key == id.value) return {&s.value, false};
      if (s.key == kEmpty) {
        s.key = id.value;
        s.value = std::move(value);
        ++size_;
        return {&s.value, true};
      }
    }
  }

  // Removes `id` and returns its value.
  std::optional<V> take(StreamId id) {
    if (size_ == 0) return std::nullopt;
    std::size_t i = home(id.value);
    for (;; i = (i + 1) & mask_) {
      if (slots_[i].key == kEmpty) return std::nullopt;
      if (slots_[i].key == id.value) break;
    }
#pragma GCC diagnostic push
    // g++ 12 -O2 takes the shared pointer inside a moved nested optional for uninitialised (false alarm).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    std::optional<V> out(std::move(slots_[i].value));
#pragma GCC diagnostic pop
    // Backward-shift deletion: pull later members of the probe run into the hole.
    for (std::size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
      Slot& s = slots_[j];
      if (s.key == kEmpty) break;
      const std::size_t h = home(s.key);
      // `s` may move to `i` unless its home lies cyclically in (i, j].
      const bool stays = i <= j ? (h > i && h <= j) : (h > i || h <= j);
      if (stays) continue;
      slots_[i].key = s.key;
      slots_[i].value = std::move(s.value);
      i = j;
    }
    slots_[i].key = kEmpty;
    slots_[i].value = V();
    --size_;
    return out;
  }
  bool erase(StreamId id) { return take(id).has_value(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Removes every entry; the storage stays.
  void clear() {
    for (Slot& s : slots_) {
      if (s.key != kEmpty) s = Slot();
    }
    size_ = 0;
  }
  // Calls f(StreamId, V&) for every entry, in no particular order; f must not insert or remove.
  template <typename F>
  void for_each(F&& f) {
    for (Slot& s : slots_) {
      if (s.key != kEmpty) f(StreamId{s.key}, s.value);
    }
  }
  template <typename F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.key != kEmpty) f(StreamId{s.key}, s.value);
    }
  }

 private:
  // Stream ids stay below 2^62, so this key is never a real one.
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  struct Slot {
    std::uint64_t key = kEmpty;
    V value{};
  };

  std::size_t home(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void grow() {
    const std::size_t capacity = slots_.empty() ? 16 : slots_.size() * 2;
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(capacity);
    mask_ = capacity - 1;
    shift_ = 64 - std::countr_zero(capacity);
    size_ = 0;
    for (Slot& s : old) {
      if (s.key != kEmpty) try_emplace(StreamId{s.key}, std::move(s.value));
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  int shift_ = 64;
};

}  // namespace quic::core::streams
