#include "common/heap_release.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace common_heap_release_test {
using common::heap_release::Releaser;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The trims a releaser made, with the time of each.
struct Trims {
  std::mutex mutex;
  std::vector<Clock::time_point> at;
  std::function<void()> trim() {
    return [this] {
      std::lock_guard lock(mutex);
      at.push_back(Clock::now());
    };
  }
  std::vector<Clock::time_point> seen() {
    std::lock_guard lock(mutex);
    return at;
  }
};

// Waits (bounded) until `r` has made `n` trims.
bool trimmed(const Releaser& r, std::uint64_t n) {
  const auto until = Clock::now() + 20s;
  while (r.trims() < n && Clock::now() < until) std::this_thread::sleep_for(1ms);
  return r.trims() >= n;
}

TEST(HeapRelease, BytesBelowTheThresholdWaitAndTheCallThatReachesItTrims) {
  Trims trims;
  Releaser r(1000, 0ms, trims.trim());
  r.freed(0);
  r.freed(999);
  EXPECT_EQ(r.pending(), 999u);
  EXPECT_EQ(r.trims(), 0u) << "nothing is due below the threshold";
  r.freed(1);
  ASSERT_TRUE(trimmed(r, 1));
  EXPECT_EQ(r.pending(), 0u) << "the trim took the whole count";
  r.freed(1000);
  ASSERT_TRUE(trimmed(r, 2)) << "each crossing of the threshold trims again";
  EXPECT_EQ(trims.seen().size(), 2u);
}

// A busy host that frees the threshold over and over trims at most once a spacing: what comes in
// the meantime waits for the end of it, and one trim then takes all of it.
TEST(HeapRelease, TrimsAreSpacedAndOneTakesWhatCameMeanwhile) {
  Trims trims;
  Releaser r(100, 300ms, trims.trim());
  r.freed(100);
  ASSERT_TRUE(trimmed(r, 1));
  for (int i = 0; i < 50; ++i) r.freed(100);  // 50 crossings' worth
  const auto until = Clock::now() + 20s;
  while ((r.pending() != 0 || r.trims() < 2) && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(r.pending(), 0u);
  const auto seen = trims.seen();
  ASSERT_GE(seen.size(), 2u);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i] - seen[i - 1], 300ms) << "trim " << i;
  // Without a stall of the test between its calls, the 50 crossings made one trim.
  EXPECT_LE(seen.size(), 2 + static_cast<std::size_t>((seen.back() - seen.front()) / 300ms));
}

// A releaser in the middle of its spacing ends at once when it goes (the process's one never does).
TEST(HeapRelease, EndsWithoutWaitingOutItsSpacing) {
  Trims trims;
  const auto start = Clock::now();
  {
    Releaser r(1, 1h, trims.trim());
    r.freed(1);
    ASSERT_TRUE(trimmed(r, 1));
    r.freed(1);  // due only in an hour
  }
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ(trims.seen().size(), 1u);
}

}  // namespace common_heap_release_test
