/*
 * Turns a device record into the options for its network stack and checks what that takes from the
 * record. The TCP lease is shared between record and options, while the stack reservation moves
 * out, so a record can be set up only once. The second case repeats the call on a used record and
 * follows the reference counts to show that the refusal keeps nothing.
 */
#include "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.h"

#include <gtest/gtest.h>

namespace mesh_vpn::userspace_gateway::home_forwarder {
namespace home_forwarder_stack_setup_test {

using ipstack_bridge::tcp::socket_pool::TcpSocketPool;

// Member order matters: members are initialised in the order they are declared, and record
// reserves its lease from pool and copies share.
struct Device {
  std::shared_ptr<TcpSocketPool> pool = *TcpSocketPool::create(16, 2, 4, 8);  // a lease allows 8 sockets
  std::shared_ptr<int> share = std::make_shared<int>(1);                       // the budget's stack share
  HomeDeviceRecord record{.tcp_lease = *pool->reserve_lease(), .mtu = 1280, .stack_reservation = share};
};

TEST(HomeStackSetup, HomeDeviceOptionsTakeTheLeaseAndTheReservation) {
  Device device;
  auto setup = HomeForwarder::stack_setup(device.record);
  ASSERT_TRUE(setup) << setup.error().text();
  const auto& o = setup->options;
  EXPECT_TRUE(o.enable_udp);
  EXPECT_TRUE(o.enable_tcp);
  EXPECT_FALSE(o.enable_icmp);
  EXPECT_EQ(o.packet_queue_capacity, 32u);
  EXPECT_EQ(o.udp_queue_capacity, 32u);
  EXPECT_EQ(o.tcp_queue_capacity, 32u);
  EXPECT_EQ(o.shared_tcp_pool, device.record.tcp_lease);
  EXPECT_EQ(o.tcp_socket_limit, 8u);
  EXPECT_EQ(ipstack_bridge::stack::effective_tcp_socket_limit(o), 8u);
  EXPECT_EQ(o.tcp_staging, (ipstack_bridge::stack::TcpStaging{32'768, 32'768}));
  EXPECT_EQ(o.receive_window_bytes, 393'216u);
  EXPECT_EQ(o.send_window_bytes, 819'200u);
  EXPECT_EQ(o.device_mtu, 1280u);
  EXPECT_EQ(setup->stack_reservation, device.share);
  EXPECT_EQ(device.record.stack_reservation, nullptr) << "taken out of the record";
}

TEST(HomeStackSetup, ASecondSetUpOfTheDeviceFailsAndLeavesTheLeaseAsItWas) {
  Device device;
  auto first = HomeForwarder::stack_setup(device.record);
  ASSERT_TRUE(first);
  // Counted after the first set-up, whose options already hold the lease. An equal count later
  // means the refused call kept no copy of it.
  const auto references = device.record.tcp_lease.use_count();

  auto second = HomeForwarder::stack_setup(device.record);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), VpnError::Kind::State);
  EXPECT_EQ(second.error().text(), "service state error: Home stack reservation was already consumed");
  EXPECT_EQ(device.record.tcp_lease.use_count(), references);
  EXPECT_EQ(device.pool->leases_in_use(), 1u);

  // The share lives as long as the first stack's set-up holds it.
  std::weak_ptr<int> share = device.share;
  // With the fixture's own pointer gone and the record's moved out, the first set-up is the last
  // owner, so resetting it must expire the share.
  device.share.reset();
  EXPECT_FALSE(share.expired());
  first->stack_reservation.reset();
  EXPECT_TRUE(share.expired());
}

}  // namespace home_forwarder_stack_setup_test
}  // namespace mesh_vpn::userspace_gateway::home_forwarder
