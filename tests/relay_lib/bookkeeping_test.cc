/*
 * Checks two small pieces of bookkeeping: when pending deliveries next need attention, and which
 * slot number is handed out next. Wakeups are computed from fixed instants, so no test sleeps. The
 * pool is driven through allocate and release calls whose order decides the expected numbers.
 */
#include <map>

#include <gtest/gtest.h>

#include "relay_lib/circuit/slot_number_pool.h"
#include "relay_lib/pending.h"

namespace relay_lib_bookkeeping_test {
namespace pending = relay_lib::pending;
using namespace std::chrono_literals;

TEST(PendingWakeup, EarliestDeadline) {
  auto t = pending::Instant{} + 1'000s;
  auto candidate = t + 500s;
  std::vector<pending::Timing> none;
  EXPECT_EQ(pending::next_wakeup(none, candidate), candidate);
  std::vector<pending::Timing> plain = {{.start = t, .retry = std::nullopt}};
  // Without a retry an entry is due 120 seconds after its start, ahead of the candidate at 500.
  EXPECT_EQ(pending::next_wakeup(plain, candidate), t + 120s);
  std::vector<pending::Timing> retry = {{.start = t, .retry = t + 5s}};
  EXPECT_EQ(pending::next_wakeup(retry, candidate), t + 5s);
  // Marking an entry makes its retry time count no longer, leaving only the deadline.
  retry[0].marked = true;
  EXPECT_EQ(pending::next_wakeup(retry, candidate), t + 120s);
  EXPECT_EQ(pending::next_wakeup(retry, t + 1s), t + 1s);
  // A table keyed by delivery, projected to its timing; the start near the end saturates.
  std::map<int, pending::Timing> table = {{1, {.start = pending::Instant::max() - 1s}}, {2, {.start = t + 10s, .retry = t + 200s}}};
  // Entry 2 is due at 10 + 120 = 130 seconds, before its retry at 200; entry 1 saturates instead
  // of wrapping round to an early time.
  EXPECT_EQ(pending::next_wakeup(table, pending::Instant::max(), [](const auto& kv) { return kv.second; }), t + 130s);
  EXPECT_EQ(pending::deadline_of({.start = pending::Instant::max() - 1s}), pending::Instant::max());
}

TEST(SlotNumberPool, ReusesReleasedNumbersSmallestFirst) {
  relay_lib::circuit::SlotNumberPool pool;
  EXPECT_EQ(pool.allocate(10), 0u);
  EXPECT_EQ(pool.allocate(10), 1u);
  EXPECT_EQ(pool.allocate(10), 2u);
  // Releasing 2 before 0 tells smallest-first apart from oldest-first.
  pool.release(2);
  pool.release(0);
  EXPECT_EQ(pool.allocate(10), 0u);
  EXPECT_EQ(pool.allocate(10), 2u);
  EXPECT_EQ(pool.allocate(10), 3u);
  relay_lib::circuit::SlotNumberPool limited;
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(limited.allocate(3), i);
  EXPECT_EQ(limited.allocate(3), std::nullopt);
  limited.release(1);
  EXPECT_EQ(limited.allocate(3), 1u);  // released numbers are reused whatever the limit
  EXPECT_EQ(limited.allocate(0xffffffffu), 3u);
}

}  // namespace relay_lib_bookkeeping_test
