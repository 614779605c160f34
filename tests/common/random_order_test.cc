#include "common/random_order.h"

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace random_order_test {

// What a loop takes from a draw: a start among 2, 4 or 16 sources (the low bits) and a coin from
// the high bit; each must come out fair on every thread, and threads must not share a sequence.
TEST(OrderDraws, AreFairInEveryBitALoopUsesAndEachThreadDrawsItsOwnSequence) {
  constexpr int kDraws = 64'000;
  auto draw_on_this_thread = [] {
    std::vector<std::uint64_t> out(kDraws);
    for (auto& v : out) v = common::random::order_u64();
    return out;
  };
  std::vector<std::uint64_t> other;
  std::thread t([&] { other = draw_on_this_thread(); });
  const auto mine = draw_on_this_thread();
  t.join();

  for (const auto* draws : std::array<const std::vector<std::uint64_t>*, 2>{&mine, &other}) {
    std::array<int, 16> starts{};
    int high = 0;
    for (auto v : *draws) {
      ++starts[v % 16];
      high += static_cast<int>(v >> 63);
    }
    // 4,000 expected in each of 16; a spread of 10 % is over six standard deviations.
    for (int n : starts) EXPECT_NEAR(n, kDraws / 16, kDraws / 160);
    EXPECT_NEAR(high, kDraws / 2, kDraws / 50);
  }
  // Seeded apart: not one of the first draws in common.
  for (int i = 0; i < 8; ++i) EXPECT_NE(mine[i], other[i]) << i;
}

}  // namespace random_order_test
