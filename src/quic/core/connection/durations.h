// Duration and instant arithmetic of the connection's timers and loss detection. The checked forms
// stop the process on overflow (realistic RTTs and settings never reach it); the saturating forms
// are for values a peer's behaviour can stretch, such as a loss delay.
//
//   Instant idle_at = quic::core::checked_at(now, quic::core::checked_mul(pto, 3));
//   Duration delay = quic::core::saturating_add(rtt, rtt / 8);
#pragma once

#include <cstdint>

#include "quic/core/assert.h"
#include "quic/core/time.h"

namespace quic::core {

inline bool mul_overflows(Duration a, std::uint64_t n) {
  return n != 0 && static_cast<std::uint64_t>(a.count()) > static_cast<std::uint64_t>(Duration::max().count()) / n;
}

inline Duration checked_add(Duration a, Duration b) {
  check(b.count() <= Duration::max().count() - a.count(), "duration overflow");
  return a + b;
}

inline Duration checked_mul(Duration a, std::uint64_t n) {
  check(!mul_overflows(a, n), "duration overflow");
  return Duration{a.count() * static_cast<Duration::rep>(n)};
}

inline Instant checked_at(Instant t, Duration d) {
  check(d.count() <= Duration::max().count() - t.time_since_epoch().count(), "instant overflow");
  return t + d;
}

inline Duration saturating_add(Duration a, Duration b) {
  return b.count() > Duration::max().count() - a.count() ? Duration::max() : a + b;
}

inline Duration saturating_mul(Duration a, std::uint64_t n) {
  return mul_overflows(a, n) ? Duration::max() : Duration{a.count() * static_cast<Duration::rep>(n)};
}

inline Instant saturating_at(Instant t, Duration d) {
  return d.count() > Duration::max().count() - t.time_since_epoch().count() ? Instant{Duration::max()} : t + d;
}

}  // namespace quic::core
