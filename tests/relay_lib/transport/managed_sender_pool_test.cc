/*
 * Checks a pool that limits concurrent preparations: prepare() gives success without a permit
 * while unlimited, a permit while places remain, and otherwise an error at once. A permit is an
 * owned value whose destruction returns its place, so the tests steer the pool by holding and
 * dropping results, first on one thread and then from 33 racing ones.
 */
#include "relay_lib/transport/managed_sender_pool.h"

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace transport_managed_sender_pool_test {
using relay_lib::transport::ManagedSenderPool;

TEST(ManagedSenderPool, PermitsWithoutWaitingWhileLimited) {
  ManagedSenderPool pool(2, false);
  auto free = pool.prepare();
  ASSERT_TRUE(free);
  EXPECT_FALSE(free->has_value());  // not limited: no permit needed
  pool.set_limited(true);
  auto a = pool.prepare(), b = pool.prepare();
  ASSERT_TRUE(a && b && a->has_value() && b->has_value());
  auto busy = pool.prepare();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "managed sender preparation capacity exhausted");
  a->reset();  // a dropped permit comes back
  EXPECT_TRUE(pool.prepare());
  // Closing comes while b is still held. The place b then gives back must not reopen the pool, so
  // prepare() still fails although no permit is out.
  pool.close();
  b->reset();
  EXPECT_EQ(pool.prepare().error().text(), "managed sender preparation capacity exhausted");
}

TEST(ManagedSenderPool, ThirtyThirdConcurrentPreparationFailsUntilAPermitReturns) {
  ManagedSenderPool pool;  // its permits are created by whichever thread comes first
  using Prepared = decltype(pool.prepare());
  // The results outlive the threads, so granted permits stay held after the join.
  std::vector<std::optional<Prepared>> results(33);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (auto& slot : results) {
    threads.emplace_back([&] {
      // Each thread checks in and spins until all 33 have, so the prepare() calls overlap.
      ++ready;
      while (ready.load() < 33) std::this_thread::yield();
      slot.emplace(pool.prepare());
    });
  }
  for (auto& t : threads) t.join();
  Prepared* refused = nullptr;
  int held = 0;
  for (auto& r : results) {
    if (*r) ++held;
    else refused = &*r;
  }
  EXPECT_EQ(held, 32);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->error().text(), "managed sender preparation capacity exhausted");
  EXPECT_FALSE(pool.prepare());
  for (auto& r : results) {
    if (*r) {
      r.reset();  // one permit returns
      break;
    }
  }
  EXPECT_TRUE(pool.prepare());
}

}  // namespace transport_managed_sender_pool_test
