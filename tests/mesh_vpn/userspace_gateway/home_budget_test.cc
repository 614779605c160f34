/*
 * Checks the arithmetic and bookkeeping of the Home forwarding budget. A plan takes a quarter of
 * the given memory and derives how many device stacks, TCP sockets and UDP flows fit; reservations
 * then draw on those figures. A device takes a stack, channels, memory and a TCP lease, while a
 * flow counts against the budget and, for kinds other than observed queries, against the share of
 * its device. Reservations must give back exactly what they took, so tests compare counters before
 * and after.
 */
#include "mesh_vpn/userspace_gateway/home_budget.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"

namespace mesh_vpn::userspace_gateway::home_budget {
namespace userspace_gateway_home_budget_test {

TEST(HomeRules, DeviceShare) {
  // A device may hold a quarter of the pool, rounded down and capped at 128. For 3 that is 0,
  // which is an error; 511 gives 127, and 4000 gives 1000, cut to 128.
  auto three = HomeBudget::device_share(3);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().text(), "service state error: Home forwarding capacity calculation overflow");
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{4, 1}, {7, 1}, {511, 127}, {512, 128}, {4000, 128}};
  for (auto [pool, share] : cases) EXPECT_EQ(HomeBudget::device_share(pool).value(), share) << pool;
}

TEST(HomeRules, ShareExhaustedErrorsAreStateErrorsWithTheirTexts) {
  const std::pair<VpnError, const char*> cases[] = {
      {HomeBudget::udp_flow_share_exhausted(), "Home device UDP flow share is exhausted"},
      {HomeBudget::dns_query_share_exhausted(), "Home device DNS query share is exhausted"},
      {HomeBudget::dns_observer_share_exhausted(), "Home device DNS observer share is exhausted"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.kind(), VpnError::Kind::State);
    EXPECT_EQ(error.detail(), text);
    EXPECT_EQ(error.text(), std::string("service state error: ") + text);
  }
}

std::shared_ptr<HomeBudget> planned(std::uint64_t memory) {
  auto budget = HomeBudget::plan(513, 149'120, memory);
  EXPECT_TRUE(budget) << (budget ? "" : budget.error().text());
  return budget ? *budget : nullptr;
}

TEST(HomeBudgetPlan, ByteFiguresOfASocketAndADevice) {
  EXPECT_EQ(HomeBudget::tcp_socket_bytes().value(), 1'411'160u);
  EXPECT_EQ(HomeBudget::device_application_bytes().value(), 6'582'805u);
}

// The figures below were worked out apart from the code (python over the plan's steps).
TEST(HomeBudgetPlan, MemorySizesGiveTheirStacksSocketsAndFlows) {
  // A quarter of 518'657'103 rounds down to 129'664'275, one byte under the need; one byte more of
  // memory gives 129'664'276 and the first row of the table.
  auto short_by_one = HomeBudget::plan(513, 149'120, 518'657'103);
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error().detail(),
            "Home forwarding capacity requires 129664276 application bytes and 16 TCP sockets, but 129664275 bytes and "
            "256 sockets are available");
  EXPECT_EQ(short_by_one.error().kind(), VpnError::Kind::State);

  struct Case {
    std::uint64_t memory;
    std::size_t stacks, sockets, flows, share, per_lease, elastic;
  };
  // Each stack brings 16 sockets, so 2'147'483'648 bytes give 7 stacks and 112 sockets. The share
  // is a quarter of the flows, 57 / 4 = 14; one lease may hold 112 / 4 = 28; and 112 less 7 times
  // 4 protected sockets leaves 84 elastic. In the last two rows stacks and sockets stay at 16 and
  // 256 while the flows still grow.
  const Case cases[] = {
      {518'657'104, 1, 16, 4, 1, 16, 12},
      {2'147'483'648, 7, 112, 57, 14, 28, 84},
      {4'294'967'296, 16, 256, 120, 30, 64, 192},
      {17'179'869'184, 16, 256, 512, 128, 64, 192},
  };
  for (const auto& c : cases) {
    auto budget = planned(c.memory);
    ASSERT_TRUE(budget) << c.memory;
    EXPECT_EQ(budget->stack_limit(), c.stacks) << c.memory;
    EXPECT_EQ(budget->tcp_sockets(), c.sockets) << c.memory;
    EXPECT_EQ(budget->udp_flow_limit(), c.flows) << c.memory;
    EXPECT_EQ(budget->device_udp_share(), c.share) << c.memory;
    EXPECT_EQ(budget->tcp_pool()->per_lease_max(), c.per_lease) << c.memory;
    EXPECT_EQ(budget->tcp_pool()->elastic_capacity(), c.elastic) << c.memory;
    EXPECT_EQ(budget->tcp_pool()->protected_per_lease(), 4u) << c.memory;
    EXPECT_EQ(budget->memory_capacity(), c.memory / 4) << c.memory;
  }
  // A new plan already counts memory in use before any reservation, so later tests measure from a
  // starting value and not from zero.
  EXPECT_EQ(planned(518'657'104)->counters().memory_in_use, 90'204'455u);
}

TEST(HomeBudgetPlan, OverflowingInputsAndPoolsAreRefused) {
  const char* overflow = "Home forwarding capacity calculation overflow";
  EXPECT_EQ(HomeBudget::plan(~std::uint64_t{0}, 0, ~std::uint64_t{0}).error().detail(), overflow);
  EXPECT_EQ(HomeBudget::plan(513, ~std::uint64_t{0} - 20'000'000, ~std::uint64_t{0}).error().detail(), overflow);
  EXPECT_TRUE(HomeBudget::plan(513, 149'120, ~std::uint64_t{0}));
  EXPECT_EQ(HomeBudget::shared_tcp_pool(0, 1).error().detail(), overflow);
  EXPECT_EQ(HomeBudget::shared_tcp_pool(16, 0).error().detail(), overflow);
  // A quarter of 16 sockets is 4, which leaves five stacks with none each and is refused; four
  // stacks get one each.
  EXPECT_EQ(HomeBudget::shared_tcp_pool(16, 5).error().detail(), overflow);
  EXPECT_TRUE(HomeBudget::shared_tcp_pool(16, 4));
}

// The pool policy for n device stacks: a quarter of the sockets guaranteed, split evenly; one
// lease holds at most the quarter once it passes 16, and never more than the pool.
TEST(HomeBudgetPlan, SharedTcpPoolSplitsAQuarterAmongTheStacks) {
  struct Case {
    std::uint64_t sockets, stacks;
    std::size_t protected_each, elastic, per_lease;
  };
  // For 1'000 sockets and 3 stacks the quarter is 250, or 83 for each stack. The 249 so protected
  // leave 751 elastic, which means that the remainder of the division goes to the elastic part.
  // With 12 sockets the floor of 16 is itself cut to 12.
  const Case cases[] = {
      {64, 4, 4, 48, 16},    {256, 16, 4, 192, 64}, {67, 4, 4, 51, 16},  // a quarter of 16: the floor of 16
      {68, 4, 4, 52, 17},    {16, 4, 1, 12, 16},    {12, 3, 1, 9, 12},   // never more than the pool
      {1'000, 3, 83, 751, 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sockets << " sockets, " << c.stacks << " stacks");
    auto pool = HomeBudget::shared_tcp_pool(c.sockets, c.stacks);
    ASSERT_TRUE(pool) << pool.error().text();
    EXPECT_EQ((*pool)->protected_per_lease(), c.protected_each);
    EXPECT_EQ((*pool)->elastic_capacity(), c.elastic);
    EXPECT_EQ((*pool)->per_lease_max(), c.per_lease);
  }
}

std::vector<HomeDeviceReservation> take_devices(const std::shared_ptr<HomeBudget>& budget, std::size_t n) {
  std::vector<HomeDeviceReservation> held;
  for (std::size_t i = 0; i < n; ++i) {
    auto device = HomeBudget::reserve_device(budget, static_cast<std::uint16_t>(i));
    EXPECT_TRUE(device) << i;
    // Reservations give back when destroyed, so each is moved into the vector, and the caller
    // holds them for as long as it keeps the vector.
    if (device) held.push_back(std::move(*device));
  }
  return held;
}

TEST(HomeBudgetReservations, DevicesStopAtTheStackLimitAndGiveEverythingBack) {
  auto small = planned(518'657'104);
  auto one = take_devices(small, 1);
  EXPECT_EQ(HomeBudget::reserve_device(small, 9).error().detail(), "Home forwarding capacity is busy");

  auto budget = planned(4'294'967'296);
  const auto before = budget->counters();
  auto held = take_devices(budget, 16);
  ASSERT_EQ(held.size(), 16u);
  EXPECT_EQ(held[5].value, 5);
  EXPECT_EQ(held[5].lease->per_lease_max(), 64u);
  auto full = budget->counters();
  EXPECT_EQ(full.stacks_in_use, 16u);
  EXPECT_EQ(full.channels_in_use, 512u);
  EXPECT_EQ(full.memory_in_use, before.memory_in_use + 16 * 6'582'805u);
  auto seventeenth = HomeBudget::reserve_device(budget, 16);
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error().text(), "service state error: Home forwarding capacity is busy");
  EXPECT_EQ(budget->counters(), full);  // a refusal changes nothing

  held.clear();
  EXPECT_EQ(budget->counters(), before);
  EXPECT_EQ(budget->tcp_pool()->leases_in_use(), 0u);
}

TEST(HomeBudgetReservations, ALeaseStillHeldByConnectionsKeepsTheNextDeviceOut) {
  auto budget = planned(518'657'104);
  auto device = HomeBudget::reserve_device(budget, 1);
  ASSERT_TRUE(device);
  // Copying the shared pointer keeps the lease counted after the device lets go of its own
  // reference.
  auto connection = device->lease;  // a connection of the device's stack still holds its lease
  device->lease.reset();
  device->reservation.release();
  EXPECT_EQ(budget->counters().stacks_in_use, 0u);
  auto next = HomeBudget::reserve_device(budget, 2);
  ASSERT_FALSE(next);
  // The stack is free again, yet this small budget has a single TCP lease and it is still out.
  // Whatever the failed attempt had taken must be returned, so the stack count stays 0.
  EXPECT_EQ(next.error().detail(), "Home TCP lease reservation failed: TCP pool lease capacity exhausted");
  EXPECT_EQ(budget->counters().stacks_in_use, 0u);
  connection.reset();
  EXPECT_TRUE(HomeBudget::reserve_device(budget, 3));
}

TEST(HomeBudgetReservations, PerDeviceSharesAndGlobalLimitsByKind) {
  auto budget = planned(17'179'869'184);
  auto a = std::make_shared<HomeDeviceShare>();
  std::vector<HomeReservation> held;
  // Returns nothing on success and the error text otherwise. Successful reservations are kept in
  // held, since dropping one would free its place and the limits would not be reached.
  auto reserve = [&](HomeReservationKind kind, const std::shared_ptr<HomeDeviceShare>& share,
                     std::uint64_t bytes) -> std::optional<std::string> {
    auto got = HomeBudget::reserve_flow(budget, kind, share, bytes);
    if (!got) return got.error().detail();
    held.push_back(std::move(*got));
    return std::nullopt;
  };
  for (int i = 0; i < 32; ++i) ASSERT_EQ(reserve(HomeReservationKind::DnsQueryUdp, a, kDnsQueryUdpBytes), std::nullopt);
  EXPECT_EQ(reserve(HomeReservationKind::DnsQueryUdp, a, kDnsQueryUdpBytes), "Home device DNS query share is exhausted");
  // Other devices go on until 128 are held in all.
  std::vector<std::shared_ptr<HomeDeviceShare>> others;
  for (int i = 0; i < 96; ++i) {
    if (i % 32 == 0) others.push_back(std::make_shared<HomeDeviceShare>());
    ASSERT_EQ(reserve(HomeReservationKind::DnsQueryUdp, others.back(), kDnsQueryUdpBytes), std::nullopt) << i;
  }
  auto fresh = std::make_shared<HomeDeviceShare>();
  EXPECT_EQ(reserve(HomeReservationKind::DnsQueryUdp, fresh, kDnsQueryUdpBytes), "Home forwarding capacity is busy");
  // Slot 1 counts DNS queries over UDP. A refusal by the global limit must not leave a charge on
  // the device.
  EXPECT_EQ(fresh->held[1], 0u);

  // Queries over TCP have their own limit of 8 per device, though the error text is the one used
  // for UDP.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(reserve(HomeReservationKind::DnsQueryTcp, a, kDnsQueryTcpBytes), std::nullopt);
  EXPECT_EQ(reserve(HomeReservationKind::DnsQueryTcp, a, kDnsQueryTcpBytes), "Home device DNS query share is exhausted");
  for (int i = 0; i < 4; ++i) ASSERT_EQ(reserve(HomeReservationKind::DnsObserver, a, kDnsObserverBytes), std::nullopt);
  EXPECT_EQ(reserve(HomeReservationKind::DnsObserver, a, kDnsObserverBytes),
            "Home device DNS observer share is exhausted");
  for (int i = 0; i < 128; ++i) ASSERT_EQ(reserve(HomeReservationKind::UdpFlow, a, kUdpFlowBytes), std::nullopt);
  EXPECT_EQ(reserve(HomeReservationKind::UdpFlow, a, kUdpFlowBytes), "Home device UDP flow share is exhausted");
  // Observed queries ignore the device and stop at 256.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(reserve(HomeReservationKind::ObservedDnsQuery, a, 0), std::nullopt);
  EXPECT_EQ(reserve(HomeReservationKind::ObservedDnsQuery, a, 0), "Home forwarding capacity is busy");
  EXPECT_EQ(reserve(HomeReservationKind::Device, a, 0), "invalid Home flow reservation");
  EXPECT_EQ(reserve(HomeReservationKind::UdpFlow, nullptr, 0), "invalid Home flow reservation");

  auto counts = budget->counters();
  // In order: UDP flows, DNS queries over UDP, DNS queries over TCP, observers and observed
  // queries. The second is 128 since it covers four devices, while this device's own count is 32;
  // its share has no slot for observed queries.
  EXPECT_EQ(counts.flows_in_use, (std::array<std::size_t, 5>{128, 128, 8, 4, 256}));
  EXPECT_EQ(a->held, (std::array<std::size_t, 4>{128, 32, 8, 4}));
  held.clear();
  EXPECT_EQ(budget->counters().flows_in_use, (std::array<std::size_t, 5>{}));
  EXPECT_EQ(a->held, (std::array<std::size_t, 4>{}));
}

TEST(HomeBudgetReservations, MemoryBoundsEveryKindAndAMovedReservationGivesBackOnce) {
  auto budget = planned(518'657'104);
  auto share = std::make_shared<HomeDeviceShare>();
  const auto start = budget->counters().memory_in_use;
  // Here 129'664'276 less 90'204'455 leaves 39'459'821 bytes. That exact amount fits and one byte
  // more does not.
  const auto room = budget->memory_capacity() - start;
  auto too_much = HomeBudget::reserve_flow(budget, HomeReservationKind::ObservedDnsQuery, share, room + 1);
  EXPECT_EQ(too_much.error().detail(), "Home forwarding capacity is busy");
  // Adding the largest 64-bit value would wrap around to a smaller sum and appear to fit, so it
  // must be caught as an overflow.
  auto overflowing = HomeBudget::reserve_flow(budget, HomeReservationKind::ObservedDnsQuery, share, ~std::uint64_t{0});
  EXPECT_EQ(overflowing.error().detail(), "Home forwarding capacity calculation overflow");
  auto exact = HomeBudget::reserve_flow(budget, HomeReservationKind::ObservedDnsQuery, share, room);
  ASSERT_TRUE(exact);
  EXPECT_EQ(budget->counters().memory_in_use, budget->memory_capacity());
  HomeReservation moved = std::move(*exact);
  // After two moves, again is the sole owner: release on the emptied objects changes nothing, and
  // the second release on again gives back nothing more.
  HomeReservation again = std::move(moved);
  exact->release();
  moved.release();
  EXPECT_EQ(budget->counters().memory_in_use, budget->memory_capacity());
  again.release();
  again.release();
  EXPECT_EQ(budget->counters().memory_in_use, start);
}

}  // namespace userspace_gateway_home_budget_test
}  // namespace mesh_vpn::userspace_gateway::home_budget
