#include "relay_lib/signed_timestamp.h"

#include <limits>

#include <gtest/gtest.h>

namespace relay_lib_signed_timestamp_test {

namespace st = relay_lib::signed_timestamp;
using common::Duration;
using common::Instant;

constexpr std::int64_t kWall = 1'800'000'000'000'000'000;  // nanoseconds: a day in 2027
constexpr std::int64_t k9s = 9'000'000'000;

st::Clocks clocks_at(std::int64_t wall_nanos, Instant monotonic) {
  return st::Clocks{.monotonic = [monotonic] { return monotonic; },
                    .wall = [wall_nanos] {
                      return std::chrono::system_clock::time_point(
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(wall_nanos)));
                    }};
}

TEST(SignedTimestamp, NineSecondsEitherWayWithoutOverflow) {
  Instant m = Instant::now();
  auto c = clocks_at(kWall, m);
  struct Case {
    std::int64_t timestamp;
    bool fresh;
  };
  const Case cases[] = {
      {kWall - k9s, false},     {kWall - k9s + 1, true}, {kWall, true},      {kWall + k9s, true},
      {kWall + k9s + 1, false}, {-1, false},             {std::numeric_limits<std::int64_t>::min(), false},
      {std::numeric_limits<std::int64_t>::max(), false},
  };
  for (const auto& x : cases) {
    EXPECT_EQ(st::within_skew(x.timestamp, c.wall), x.fresh) << x.timestamp;
    auto expiry = st::expiry_after(x.timestamp, c);
    EXPECT_EQ(expiry.has_value(), x.fresh) << x.timestamp;
    if (!x.fresh) {
      EXPECT_EQ(expiry.error(), "Signed packet timestamp is stale or too far in the future");
    }
  }
  EXPECT_EQ(st::expiry_after(kWall, c).value(), *m.checked_add(Duration::from_secs(9)));
  EXPECT_EQ(st::expiry_after(kWall + k9s, c).value(), *m.checked_add(Duration::from_secs(18)));
  EXPECT_EQ(st::expiry_after(kWall - k9s + 1, c).value(), *m.checked_add(Duration::from_nanos(1)));
}

TEST(SignedTimestamp, ClocksBeforeTheEpochOrAtTheirEnd) {
  auto before = clocks_at(-1, Instant::now());
  EXPECT_FALSE(st::within_skew(-5, before.wall));
  EXPECT_EQ(st::expiry_after(-5, before).error(), "Signed timestamp clock is unavailable");
  auto at_end = clocks_at(kWall, Instant(Instant::Clock::time_point::max()));
  EXPECT_EQ(st::expiry_after(kWall, at_end).error(), "Signed monotonic expiry overflow");
}

}  // namespace relay_lib_signed_timestamp_test
