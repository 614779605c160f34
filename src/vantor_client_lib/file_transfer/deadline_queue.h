// DeadlineQueue: the file-transfer engine's timers, a set of keyed deadlines. Every key has at
// most one deadline; setting, replacing and cancelling one take logarithmic time, and the
// earliest due key is taken first. Keys with equal deadlines leave in the order they were last
// scheduled, so a key scheduled again for the same instant goes behind the others.
//
//   file_transfer::DeadlineQueue timers;
//   timers.schedule({.kind = 2, .transfer = id}, now + idle_timeout);
//   timers.schedule_if_absent(TimerKey::engine(), now + period);   // keeps an existing one
//   while (auto due = timers.pop_due(now)) handle(*due);
//
// Not synchronised: the engine's task owns it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/instant.h"
#include "common/siphash.h"

namespace vantor_client_lib::file_transfer {

// A timer's key: a kind (0 to 5) and, for kinds 0 to 4, the 16-byte identifier of the transfer it
// belongs to. Kind 5, the engine-wide timer, has no identifier: two keys of kind 5 are the same
// key whatever their identifier bytes hold. What each kind times is the engine's business.
struct TimerKey {
  static constexpr std::uint8_t kEngine = 5;
  std::uint8_t kind = kEngine;
  std::array<std::uint8_t, 16> transfer{};

  static TimerKey engine() { return {}; }
  bool has_transfer() const { return kind != kEngine; }
  friend bool operator==(const TimerKey& a, const TimerKey& b) {
    return a.kind == b.kind && (!a.has_transfer() || a.transfer == b.transfer);
  }
};

// Hashes what equality compares, under random keys drawn for each queue.
struct TimerKeyHash {
  common::siphash::Key key = common::siphash::Key::random();
  std::size_t operator()(const TimerKey& k) const;
};

class DeadlineQueue {
 public:
  DeadlineQueue() = default;

  bool contains(const TimerKey& key) const { return by_key_.contains(key); }
  std::size_t size() const { return by_key_.size(); }
  // Inserts the key, or moves it to `deadline` (behind every key already due then).
  void schedule(const TimerKey& key, common::Instant deadline);
  // Leaves a present key's deadline as it is, even when `deadline` is earlier.
  void schedule_if_absent(const TimerKey& key, common::Instant deadline);
  void cancel(const TimerKey& key);
  // Removes and returns the earliest key when its deadline is at or before `now`.
  std::optional<TimerKey> pop_due(common::Instant now);
  // The earliest deadline, none when empty.
  std::optional<common::Instant> next_deadline() const;

 private:
  using Slot = std::pair<common::Instant, std::uint64_t>;  // (deadline, sequence)
  std::unordered_map<TimerKey, Slot, TimerKeyHash> by_key_;
  std::map<Slot, TimerKey> by_deadline_;
  std::uint64_t sequence_ = 0;
};

}  // namespace vantor_client_lib::file_transfer
