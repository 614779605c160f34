// Instant: a point on the monotonic clock, with checked and saturating steps by a Duration, and
// the injectable clock that reads it (tests pass a clock they move by hand).
//
//   common::MonotonicClock clock = common::Instant::now;    // or a test clock
//   auto deadline = clock().checked_add(lifetime);          // none when not representable
//   if (deadline && clock() >= *deadline) expired();
//   common::Duration waited = clock().saturating_duration_since(start);
#pragma once

#include <chrono>
#include <compare>
#include <functional>
#include <optional>

#include "common/duration.h"

namespace common {

class Instant {
 public:
  using Clock = std::chrono::steady_clock;

  constexpr Instant() = default;
  constexpr explicit Instant(Clock::time_point at) : at_(at) {}
  static Instant now() { return Instant(Clock::now()); }

  constexpr Clock::time_point time_point() const { return at_; }

  std::optional<Instant> checked_add(Duration d) const;
  std::optional<Instant> checked_sub(Duration d) const;
  // Capped at the clock's largest (smallest) point.
  Instant saturating_add(Duration d) const;
  Instant saturating_sub(Duration d) const;
  // Zero when `earlier` is in fact later.
  Duration saturating_duration_since(Instant earlier) const;

  friend constexpr bool operator==(const Instant&, const Instant&) = default;
  friend constexpr auto operator<=>(const Instant&, const Instant&) = default;

 private:
  Clock::time_point at_{};
};

// The monotonic clock as a value: Instant::now in the host, a hand-moved clock in tests.
using MonotonicClock = std::function<Instant()>;

}  // namespace common
