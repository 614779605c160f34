#include "ipstack_bridge/tcp/socket_pool.h"

#include <atomic>
#include <cerrno>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ipstack_bridge::tcp::socket_pool {
namespace tcp_socket_pool_test {

TEST(TcpSocketPool, ConstructionChecksTheSharesAgainstTheTotal) {
  constexpr auto kMax = std::numeric_limits<std::size_t>::max();
  const struct {
    std::size_t total, lease_limit, protected_share, per_lease_max;
    std::string result;  // the elastic capacity, or the error text
  } cases[] = {
      {16, 1, 4, 16, "12"},
      {256, 16, 4, 64, "192"},
      {16, 4, 4, 4, "0"},
      {10, 3, 4, 10, "TCP protected capacity exceeds pool"},
      {kMax, 2, kMax / 2 + 1, kMax, "TCP protected capacity exceeds pool"},  // the product overflows
      {10, 3, 4, 17, "TCP protected capacity exceeds pool"},                 // checked first
      {16, 1, 4, 3, "TCP lease capacity exceeds pool policy"},
      {16, 1, 4, 17, "TCP lease capacity exceeds pool policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    auto pool = TcpSocketPool::create(c.total, c.lease_limit, c.protected_share, c.per_lease_max);
    if (pool) {
      EXPECT_EQ(std::to_string((*pool)->elastic_capacity()), c.result);
      EXPECT_EQ((*pool)->per_lease_max(), c.per_lease_max);
      EXPECT_EQ((*pool)->leases_in_use(), 0u);
    } else {
      EXPECT_EQ(pool.error().text(), c.result);
      EXPECT_EQ(pool.error().code(), EINVAL);
    }
  }
}

TEST(TcpSocketPool, LeasesUpToTheLimitAndALeaseGoesBackWithItsLastReference) {
  auto pool = *TcpSocketPool::create(16, 2, 4, 8);
  auto first = pool->reserve_lease();
  auto second = pool->reserve_lease();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)->per_lease_max(), 8u);
  EXPECT_EQ(pool->leases_in_use(), 2u);

  auto third = pool->reserve_lease();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "TCP pool lease capacity exhausted");
  EXPECT_EQ(third.error().code(), EAGAIN);

  auto another_reference = *first;  // as a connection of the stack holds it
  first->reset();
  EXPECT_EQ(pool->leases_in_use(), 2u);
  another_reference.reset();
  EXPECT_EQ(pool->leases_in_use(), 1u);
  EXPECT_TRUE(pool->reserve_lease());  // dropped at once: back to one
  EXPECT_EQ(pool->leases_in_use(), 1u);
}

TEST(TcpSocketPool, ALeaseKeepsItsPoolAlive) {
  std::weak_ptr<TcpSocketPool> weak;
  std::shared_ptr<TcpPoolLease> lease;
  {
    auto pool = *TcpSocketPool::create(16, 1, 4, 16);
    weak = pool;
    lease = *pool->reserve_lease();
  }
  EXPECT_FALSE(weak.expired());
  lease.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(TcpSocketPool, StacksReservingAtTheSameMomentGetNoMoreThanTheLimit) {
  auto pool = *TcpSocketPool::create(64, 4, 4, 16);
  std::atomic<int> granted{0};
  std::vector<std::shared_ptr<TcpPoolLease>> kept(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      if (auto lease = pool->reserve_lease()) {
        granted.fetch_add(1);
        kept[t] = std::move(*lease);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(granted.load(), 4);
  EXPECT_EQ(pool->leases_in_use(), 4u);
  kept.clear();
  EXPECT_EQ(pool->leases_in_use(), 0u);
}

}  // namespace tcp_socket_pool_test
}  // namespace ipstack_bridge::tcp::socket_pool
