// A permit that is free when it is asked for costs no allocation: the queue entry and its wake-up
// are made only for a caller that has to wait. Counted with the replaced global operator new
// (this executable alone).
#include <cstdint>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/rt/semaphore.h"
#include "support/allocation_counter.h"

namespace common_rt_alloc_semaphore_alloc_test {

namespace asio = boost::asio;
namespace rt = common::rt;

TEST(SemaphoreAllocations, AFreePermitIsTakenWithoutAllocating) {
  constexpr int kWarmUp = 1'000, kCounted = 10'000;
  asio::io_context io(1);
  rt::Semaphore gate(2);
  std::uint64_t before = 0, after = 0;
  int taken = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto held = gate.try_acquire();  // one of the two is held throughout: the other is free
    for (int i = 0; i < kWarmUp + kCounted; ++i) {
      if (i == kWarmUp) before = support::allocations();
      auto permit = co_await gate.acquire();
      taken += permit ? 1 : 0;
    }
    after = support::allocations();
  }, asio::detached);
  io.run();
  EXPECT_EQ(taken, kWarmUp + kCounted);
  EXPECT_EQ(after - before, 0u) << (after - before) / static_cast<double>(kCounted) << " per acquire";
  EXPECT_EQ(gate.available(), 2u);
}

}  // namespace common_rt_alloc_semaphore_alloc_test
