// Freshness of signed packet times (Unix nanoseconds): whether a timestamp lies within 9 s of
// the wall clock either way, and the deadline on the monotonic clock after which a packet signed
// then is stale. The deadline does not move when the wall clock is changed later.
//
//   if (!signed_timestamp::within_skew(block.timestamp)) refuse();
//   auto deadline = signed_timestamp::expiry_after(packet.created_at);   // 9 s after it, monotonic
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/instant.h"
#include "common/result.h"

namespace relay_lib::signed_timestamp {

inline constexpr std::int64_t kToleranceNanos = 9'000'000'000;

using WallClock = std::function<std::chrono::system_clock::time_point()>;
struct Clocks {
  common::MonotonicClock monotonic = common::Instant::now;
  WallClock wall = [] { return std::chrono::system_clock::now(); };
};

// now - 9 s < timestamp <= now + 9 s; false when the wall clock reads before 1970.
bool within_skew(std::int64_t timestamp, const WallClock& wall = Clocks{}.wall);

// The monotonic instant when the timestamp becomes 9 s old (the monotonic clock read first).
// "Signed timestamp clock is unavailable" (wall clock before 1970), "Signed packet timestamp is
// stale or too far in the future", "Signed monotonic expiry overflow".
common::Result<common::Instant, std::string> expiry_after(std::int64_t timestamp, const Clocks& clocks = {});

}  // namespace relay_lib::signed_timestamp
