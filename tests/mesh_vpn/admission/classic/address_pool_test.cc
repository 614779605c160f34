/*
 * Exercises the pool of tunnel addresses through the life of a reservation: `take` hands out an
 * address, `consume` makes it permanent, and a reservation destroyed unconsumed returns it.
 * `release` later frees a consumed address. The other half of the tests breaks the pool by an
 * exception under its lock, after which takes are refused and returned addresses are dropped with
 * a warning. Each test creates its own pool.
 */
#include "mesh_vpn/admission/classic/address_pool.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"

namespace mesh_vpn::admission::classic {

// Breaks the pool the one way it breaks in use: a holder leaves by an exception while it holds
// the lock.
struct AddressPoolTestAccess {
  static void fail_while_holding(AddressPool& pool) {
    try {
      // The throw must come while `state` is alive, so that its destructor runs during unwinding.
      // The exception is swallowed here because just the pool's broken condition matters.
      AddressPool::Hold state(pool);
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }
  static std::set<Ipv4> free(AddressPool& pool) {
    // Locks the mutex directly instead of going through `Hold`, so the free set can still be read
    // after the pool was broken.
    std::lock_guard lock(pool.mutex_);
    return pool.state_.free;
  }
};

namespace classic_address_pool_test {

Ipv4 address(std::uint8_t last) { return Ipv4({10, 77, 0, last}); }

// Takes every free address, keeping each taken (as a classic lease would).
std::vector<Ipv4> take_all(AddressPool& pool) {
  std::vector<Ipv4> taken;
  for (;;) {
    // `take` has three outcomes: an error, success with no reservation when the pool is exhausted,
    // and a reservation. The loop ends on the first two.
    auto next = pool.take();
    EXPECT_TRUE(next);
    if (!next || !*next) return taken;
    // The address is read and the reservation consumed before `next` dies at the end of the turn.
    // Unconsumed, it would go back and the loop would be handed the same address forever.
    taken.push_back((*next)->address());
    (*next)->consume();
  }
}

TEST(AddressPool, HandsOutTheLowestFreeAddressOfTheTwoHundredFiftyThree) {
  auto pool = AddressPool::create();
  auto taken = take_all(*pool);
  // The last byte runs from 2 to 254, which makes 253 addresses.
  ASSERT_EQ(taken.size(), 253u);
  EXPECT_EQ(taken.front(), address(2));
  EXPECT_EQ(taken.back(), address(254));
  EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));

  // A released address is the next one handed out when it is the lowest free one.
  pool->release(address(200));
  // .9 is released after .200 and still comes first, so the order is by address and not by time of
  // release.
  pool->release(address(9));
  EXPECT_EQ((*pool->take())->address(), address(9));
}

TEST(AddressPool, AReservationDroppedUnconsumedGoesBackAConsumedOneStaysTaken) {
  auto pool = AddressPool::create();
  {
    auto dropped = pool->take();
    ASSERT_TRUE(dropped && *dropped);
    EXPECT_EQ((*dropped)->address(), address(2));
  }
  auto again = pool->take();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->address(), address(2));
  (*again)->consume();
  // Destroys the consumed reservation. If its destructor still returned the address, the next take
  // would give .2 and not .3.
  again->reset();
  EXPECT_EQ((*pool->take())->address(), address(3));
}

TEST(AddressPool, ReleasingAnAddressTwiceLeavesItFreeOnce) {
  auto pool = AddressPool::create();
  take_all(*pool);
  pool->release(address(77));
  pool->release(address(77));
  EXPECT_EQ(AddressPoolTestAccess::free(*pool), std::set<Ipv4>{address(77)});
  auto first = pool->take();
  ASSERT_TRUE(first && *first);
  (*first)->consume();
  auto second = pool->take();
  // The take itself succeeds and the reservation inside is empty. Exhaustion is not an error,
  // unlike a broken pool.
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);  // the pool is empty again
}

TEST(AddressPool, ABrokenPoolRefusesTakesAndDropsReleasedAddressesWithOneWarningEach) {
  auto capture = std::make_shared<common::log::CaptureSink>();
  // The filter lets warnings through to the capture sink, which has to be in place before the pool
  // is broken.
  common::log::install(*common::log::Filter::parse("warn"), {});
  common::log::add_sink(capture);

  auto pool = AddressPool::create();
  auto held = pool->take();
  ASSERT_TRUE(held && *held);
  (*held)->consume();
  // Taken after the consume, so .2 is not in it. The later release of .2 must not add it.
  auto before = AddressPoolTestAccess::free(*pool);
  AddressPoolTestAccess::fail_while_holding(*pool);

  auto refused = pool->take();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VpnError::Kind::State);
  EXPECT_EQ(refused.error().text(), "service state error: VPN host address pool is unavailable");

  pool->release(address(2));  // does not fail, and changes nothing
  EXPECT_EQ(AddressPoolTestAccess::free(*pool), before);
  // Removed before the records are examined, so a failed ASSERT below can't leave the sink
  // installed for later tests.
  common::log::remove_sink(capture);

  auto records = capture->records();
  // The refused take reports through its error and logs nothing at this level. The one record
  // comes from the release.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, common::log::Level::Warn);
  EXPECT_EQ(records[0].target, "mesh_vpn::admission::classic");
  EXPECT_EQ(records[0].message, "tunnel address lost: the VPN host address pool is unavailable");
  ASSERT_NE(records[0].field("address"), nullptr);
  EXPECT_EQ(*records[0].field("address"), "10.77.0.2");
}

TEST(AddressPool, AReservationDroppedIntoABrokenPoolIsLostWithoutFailing) {
  auto pool = AddressPool::create();
  auto held = pool->take();
  ASSERT_TRUE(held && *held);
  AddressPoolTestAccess::fail_while_holding(*pool);
  held->reset();  // the reservation's release finds the pool broken
  // 253 less the one held. The dropped address did not come back.
  EXPECT_EQ(AddressPoolTestAccess::free(*pool).size(), 252u);
}

}  // namespace classic_address_pool_test
}  // namespace mesh_vpn::admission::classic
