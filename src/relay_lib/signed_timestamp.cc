/*
 * Both public functions read the wall clock through one helper and apply the same window test in
 * 128-bit arithmetic; the expiry then carries the remaining wall time over to the monotonic clock.
 */
#include "relay_lib/signed_timestamp.h"

#include <optional>

#include "common/result.h"

namespace relay_lib::signed_timestamp {
namespace {

// Wide enough that adding the tolerance to a timestamp near the end of the 64-bit range cannot
// overflow.
__extension__ typedef __int128 Nanos;

// The wall clock in nanoseconds since the Unix epoch; none before it.
std::optional<Nanos> wall_nanos(const WallClock& wall) {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(wall().time_since_epoch()).count();
  if (since < 0) return std::nullopt;
  return Nanos{since};
}

// With now at 20 s, a timestamp of 11 s fails because 20 < 20 is false, while 29 s still passes.
bool fresh(Nanos now, Nanos timestamp) { return now < timestamp + kToleranceNanos && timestamp <= now + kToleranceNanos; }

}  // namespace

bool within_skew(std::int64_t timestamp, const WallClock& wall) {
  auto now = wall_nanos(wall);
  return now && fresh(*now, Nanos{timestamp});
}

common::Result<common::Instant, std::string> expiry_after(std::int64_t timestamp, const Clocks& clocks) {
  // Read before the wall clock, so a delay between the two readings makes the deadline earlier,
  // not later.
  common::Instant monotonic = clocks.monotonic();
  auto now = wall_nanos(clocks.wall);
  if (!now) return std::unexpected(std::string("Signed timestamp clock is unavailable"));
  if (!fresh(*now, Nanos{timestamp}))
    return std::unexpected(std::string("Signed packet timestamp is stale or too far in the future"));
  // Between 1 ns and 18 s.
  auto remaining = static_cast<std::uint64_t>(Nanos{timestamp} + kToleranceNanos - *now);
  auto deadline = monotonic.checked_add(common::Duration::from_nanos(remaining));
  if (!deadline) return std::unexpected(std::string("Signed monotonic expiry overflow"));
  return *deadline;
}

}  // namespace relay_lib::signed_timestamp
