// Monotonic instants and durations of the QUIC core, nanosecond resolution. The core never reads
// a clock: callers pass `now`.
//
//   quic::core::Instant sent = now;
//   quic::core::Duration rtt = now - sent;
#pragma once

#include <chrono>

namespace quic::core {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::time_point<std::chrono::steady_clock, Duration>;

}  // namespace quic::core
