#include "ipstack_bridge/tcp/socket_pool.h"

#include <atomic>
#include <cerrno>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "ipstack_bridge/tcp/captured_log.h"
#include "ipstack_bridge/tcp_buffer_overhead.h"

namespace ipstack_bridge::tcp::socket_pool {
namespace tcp_socket_pool_test {

using packet_input::TcpAdmissionQueue;

// Reserves one socket; the reservation, or the refusal as "Limit capacity", or the error text.
std::string reserve(TcpPoolLease& lease, std::vector<TcpPoolReservation>& held) {
  auto result = lease.reserve_socket();
  if (!result) return result.error().text();
  if (auto* refusal = std::get_if<TcpPoolRefusal>(&*result)) {
    return std::string(packet_input::name(refusal->limit)) + " " + std::to_string(refusal->capacity);
  }
  held.push_back(std::get<TcpPoolReservation>(std::move(*result)));
  return "reserved";
}

using ipstack_bridge_test::CapturedLog;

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

TEST(TcpSocketPool, ALeaseTakesItsProtectedShareThenElasticSocketsUpToItsMaximum) {
  auto pool = *TcpSocketPool::create(256, 16, 4, 64);
  std::vector<std::shared_ptr<TcpPoolLease>> leases;
  std::vector<TcpPoolReservation> held;
  for (int l = 0; l < 3; ++l) {
    leases.push_back(*pool->reserve_lease());
    for (int i = 0; i < 64; ++i) ASSERT_EQ(reserve(*leases.back(), held), "reserved");
    EXPECT_EQ(reserve(*leases.back(), held), "SharedLeaseCapacity 64");
    EXPECT_EQ(leases.back()->sockets(), 64u);
  }
  EXPECT_EQ(pool->elastic_in_use(), 180u);

  // A fourth lease still has its protected share, and the 12 elastic sockets left.
  leases.push_back(*pool->reserve_lease());
  TcpPoolLease& fourth = *leases.back();
  for (int i = 0; i < 16; ++i) ASSERT_EQ(reserve(fourth, held), "reserved") << i;
  EXPECT_EQ(reserve(fourth, held), "SharedElasticCapacity 192");
  EXPECT_EQ(fourth.sockets(), 16u);
  EXPECT_EQ(pool->elastic_in_use(), 192u);
  // A fifth lease is not starved: its protected share was set aside.
  auto fifth = *pool->reserve_lease();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(reserve(*fifth, held), "reserved");
  EXPECT_EQ(reserve(*fifth, held), "SharedElasticCapacity 192");

  held.clear();
  EXPECT_EQ(pool->elastic_in_use(), 0u);
  for (const auto& lease : leases) EXPECT_EQ(lease->sockets(), 0u);
}

TEST(TcpSocketPool, OnlyASocketBeyondTheProtectedShareGivesBackElasticCapacity) {
  auto pool = *TcpSocketPool::create(16, 1, 4, 16);
  auto lease = *pool->reserve_lease();
  std::vector<TcpPoolReservation> held;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(reserve(*lease, held), "reserved");
  EXPECT_EQ(pool->elastic_in_use(), 1u);

  // Counted last-in-first-out: whichever reservation goes, the fifth socket stops being elastic.
  held.erase(held.begin());
  EXPECT_EQ(lease->sockets(), 4u);
  EXPECT_EQ(pool->elastic_in_use(), 0u);
  held.erase(held.begin());  // the 4th: protected
  EXPECT_EQ(lease->sockets(), 3u);
  EXPECT_EQ(pool->elastic_in_use(), 0u);

  // A reservation moved keeps counting once; reset refunds at once.
  TcpPoolReservation moved = std::move(held.back());
  held.pop_back();
  EXPECT_EQ(lease->sockets(), 3u);
  moved.reset();
  moved.reset();
  EXPECT_EQ(lease->sockets(), 2u);
  held.clear();
  EXPECT_EQ(lease->sockets(), 0u);
}

TEST(TcpSocketPool, ARefundWithNothingReservedIsLoggedAndChangesNothing) {
  CapturedLog log;
  auto pool = *TcpSocketPool::create(16, 1, 4, 16);
  auto lease = *pool->reserve_lease();
  refund_permit(*lease);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"TCP pool socket accounting underflow"});
  EXPECT_EQ(lease->sockets(), 0u);
  EXPECT_EQ(pool->elastic_in_use(), 0u);
  EXPECT_EQ(pool->leases_in_use(), 1u);
}

TEST(TcpSocketPool, APoisonedPoolRefusesEveryOperationAndChangesNoCounter) {
  CapturedLog log;
  auto pool = *TcpSocketPool::create(16, 2, 4, 16);
  auto lease = *pool->reserve_lease();
  std::vector<TcpPoolReservation> held;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(reserve(*lease, held), "reserved");
  pool->poison_for_test();

  EXPECT_EQ(reserve(*lease, held), "TCP pool accounting poisoned");
  EXPECT_EQ(lease->reserve_socket().error().code(), EIO);
  auto another = pool->reserve_lease();
  ASSERT_FALSE(another);
  EXPECT_EQ(another.error().text(), "TCP pool accounting poisoned");
  EXPECT_EQ(another.error().code(), EIO);

  held.pop_back();
  EXPECT_EQ(lease->sockets(), 5u);
  EXPECT_EQ(pool->elastic_in_use(), 1u);
  held.clear();
  lease.reset();  // the reservations' references were its last but this one
  EXPECT_EQ(pool->leases_in_use(), 1u);
  auto messages = log.lines();
  ASSERT_EQ(messages.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(messages[i], "TCP pool permit refund failed error=TCP pool accounting poisoned");
  EXPECT_EQ(messages[5], "TCP pool lease refund failed error=TCP pool accounting poisoned");
}

TEST(TcpSocketPool, EightThreadsReservingAndRefundingLeaveEveryCounterAtZero) {
  // Two leases over a small elastic capacity, so that the threads contend for it.
  auto pool = *TcpSocketPool::create(24, 2, 4, 16);
  std::shared_ptr<TcpPoolLease> leases[] = {*pool->reserve_lease(), *pool->reserve_lease()};
  std::atomic<bool> go{false};
  std::atomic<int> reserved{0}, refused{0}, over_limit{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      TcpPoolLease& lease = *leases[t % 2];
      std::vector<TcpPoolReservation> held;
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < 2'000; ++round) {
        auto result = lease.reserve_socket();
        if (!result) continue;
        if (auto* reservation = std::get_if<TcpPoolReservation>(&*result)) {
          reserved.fetch_add(1);
          held.push_back(std::move(*reservation));
        } else {
          refused.fetch_add(1);
        }
        if (lease.sockets() > 16 || pool->elastic_in_use() > 16) over_limit.fetch_add(1);
        if (held.size() > static_cast<std::size_t>(round % 5)) held.erase(held.begin() + (round % static_cast<int>(held.size())));
      }
    });
  }
  go.store(true);
  for (auto& thread : threads) thread.join();
  EXPECT_GT(reserved.load(), 0);
  EXPECT_EQ(over_limit.load(), 0);
  EXPECT_EQ(pool->elastic_in_use(), 0u);
  EXPECT_EQ(leases[0]->sockets(), 0u);
  EXPECT_EQ(leases[1]->sockets(), 0u);
  leases[0].reset();
  leases[1].reset();
  EXPECT_EQ(pool->leases_in_use(), 0u);
}

TEST(TcpBufferOverhead, ChargesEightyOctetsForEveryStartedSpan) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 776},       {1, 856},       {49'152, 856},       {49'153, 936},
      {98'304, 936},  {98'305, 1'016}, {819'200, 2'136},   {std::numeric_limits<std::size_t>::max(), 776 + 80 * (std::numeric_limits<std::size_t>::max() / 49'152 + 1)},
  };
  for (const auto& [n, overhead] : cases) EXPECT_EQ(tcp_buffer_overhead(n), overhead) << n;
  static_assert(tcp_buffer_overhead(819'200) == 2'136);
}

}  // namespace tcp_socket_pool_test
}  // namespace ipstack_bridge::tcp::socket_pool
