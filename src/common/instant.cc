/*
 * Steps a clock point by a Duration without signed overflow. Both checked steps first turn the
 * span into ticks, then test the room left before the limit. The saturating steps call them and
 * put the clock's extreme in place of an empty result.
 */
#include "common/instant.h"

#include <cstdint>
#include <limits>

namespace common {
namespace {

using Rep = Instant::Clock::duration::rep;
using Period = Instant::Clock::duration::period;
static_assert(std::is_same_v<Instant::Clock::duration, std::chrono::nanoseconds>);

// The span in clock ticks, or none when it does not fit the clock's representation.
std::optional<Rep> ticks(Duration d) {
  constexpr auto cap = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
  // Tested by division before the multiplication, which could otherwise wrap.
  if (d.secs() > cap / Duration::kNanosPerSecond) return std::nullopt;
  std::uint64_t ns = d.secs() * Duration::kNanosPerSecond;
  if (ns > cap - d.subsec_nanos()) return std::nullopt;
  return static_cast<Rep>(ns + d.subsec_nanos());
}

}  // namespace

std::optional<Instant> Instant::checked_add(Duration d) const {
  auto t = ticks(d);
  Rep base = at_.time_since_epoch().count();
  // A base at or below zero cannot overflow, as ticks() stays within the maximum.
  if (!t || (base > 0 && *t > std::numeric_limits<Rep>::max() - base)) return std::nullopt;
  return Instant(Clock::time_point(Clock::duration(base + *t)));
}

std::optional<Instant> Instant::checked_sub(Duration d) const {
  auto t = ticks(d);
  Rep base = at_.time_since_epoch().count();
  // With base at min + 5, 5 ticks fit and 6 do not.
  if (!t || (base < 0 && *t > base - std::numeric_limits<Rep>::min())) return std::nullopt;
  return Instant(Clock::time_point(Clock::duration(base - *t)));
}

Instant Instant::saturating_add(Duration d) const {
  return checked_add(d).value_or(Instant(Clock::time_point::max()));
}

Instant Instant::saturating_sub(Duration d) const {
  return checked_sub(d).value_or(Instant(Clock::time_point::min()));
}

Duration Instant::saturating_duration_since(Instant earlier) const {
  // Past this a > b, so the unsigned subtraction gives the true gap: 5 and -3 give 8.
  if (earlier.at_ >= at_) return Duration::zero();
  auto a = at_.time_since_epoch().count();
  auto b = earlier.at_.time_since_epoch().count();
  // The difference of two int64 values always fits in uint64.
  auto ns = static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b);
  return Duration::from_nanos(ns);
}

}  // namespace common
