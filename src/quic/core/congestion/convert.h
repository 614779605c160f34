// Conversions and saturating arithmetic shared by the congestion controllers and the pacer.
//
//   std::uint64_t bytes = quic::core::congestion::to_u64(0.7 * cwnd);   // truncates, saturates
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "quic/core/time.h"

namespace quic::core::congestion {

// 128-bit intermediates for products of byte counts and nanoseconds.
__extension__ typedef unsigned __int128 u128;

// Truncates toward zero; negative values and NaN give 0, values above u64::MAX give u64::MAX.
inline std::uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Rounds half away from zero, then converts as to_u64.
inline std::uint64_t round_u64(double v) { return to_u64(std::round(v)); }

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

inline std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  const u128 p = static_cast<u128>(a) * b;
  return p > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(p);
}

inline double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// Non-negative difference of two instants.
inline Duration since(Instant later, Instant earlier) { return later > earlier ? later - earlier : Duration{0}; }

}  // namespace quic::core::congestion
