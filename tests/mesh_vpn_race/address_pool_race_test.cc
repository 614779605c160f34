// Classic admission taking addresses while retirement returns them, from several threads at once;
// run under ThreadSanitizer by scripts/test.
#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mesh_vpn/admission/classic/address_pool.h"

namespace mesh_vpn::admission::classic {
namespace mesh_vpn_race_address_pool_race_test {

TEST(AddressPoolRace, NoAddressIsHeldTwiceAndEveryReturnedOneComesBack) {
  auto pool = AddressPool::create();
  std::array<std::atomic<bool>, 256> held{};
  std::atomic<int> doubled{0};
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto taken = pool->take();
        if (!taken || !*taken) continue;
        const auto last = (*taken)->address().to_bytes()[3];
        if (held[last].exchange(true)) doubled.fetch_add(1);
        (*taken)->consume();
        held[last].store(false);
        pool->release(Ipv4({10, 77, 0, last}));  // as retirement returns a classic lease's address
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(doubled.load(), 0);

  int free = 0;
  for (;;) {
    auto taken = pool->take();
    ASSERT_TRUE(taken);
    if (!*taken) break;
    (*taken)->consume();
    ++free;
  }
  EXPECT_EQ(free, 253);
}

}  // namespace mesh_vpn_race_address_pool_race_test
}  // namespace mesh_vpn::admission::classic
