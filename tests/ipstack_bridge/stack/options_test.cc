/*
 * Pins the values of default_options() and how a shared pool's lease bounds the TCP socket limit.
 * The limit is a plain field that attaching a lease overwrites, while effective_tcp_socket_limit()
 * works out the bound again from field and lease.
 */
#include "ipstack_bridge/stack/options.h"

#include <gtest/gtest.h>

namespace ipstack_bridge::stack {
namespace ipstack_bridge_stack_test {

using tcp::socket_pool::TcpSocketPool;

TEST(StackOptions, Defaults) {
  const auto options = default_options();
  EXPECT_EQ(options.packet_queue_capacity, 1024u);
  EXPECT_EQ(options.udp_queue_capacity, 512u);
  EXPECT_EQ(options.tcp_queue_capacity, 512u);
  EXPECT_EQ(options.tcp_socket_limit, 512u);
  EXPECT_EQ(options.shared_tcp_pool, nullptr);
  EXPECT_EQ(options.tcp_staging, std::nullopt);
  EXPECT_EQ(options.device_mtu, 1504u);
  EXPECT_EQ(options.receive_window_bytes, 327'660u);
  EXPECT_EQ(options.send_window_bytes, 327'660u);
  EXPECT_FALSE(options.enable_udp || options.enable_tcp || options.enable_icmp);
  // With no lease attached, the field alone decides.
  EXPECT_EQ(effective_tcp_socket_limit(options), 512u);
}

TEST(StackOptions, ASharedPoolLeaseSetsAndCapsTheSocketLimit) {
  auto pool = *TcpSocketPool::create(400, 4, 25, 100);
  auto options = default_options();
  // Attaching lowers the field itself from 512 to the lease's 100, so the order of the two
  // settings matters.
  options.with_shared_tcp_pool(*pool->reserve_lease());
  EXPECT_EQ(options.tcp_socket_limit, 100u);
  EXPECT_EQ(effective_tcp_socket_limit(options), 100u);

  options.tcp_socket_limit = 512;  // set after the lease: the lease still caps it
  EXPECT_EQ(effective_tcp_socket_limit(options), 100u);
  options.tcp_socket_limit = 50;  // below the lease's maximum: kept
  EXPECT_EQ(effective_tcp_socket_limit(options), 50u);
}

TEST(StackOptions, ANewLeaseLetsGoOfTheEarlierOne) {
  auto pool = *TcpSocketPool::create(400, 4, 25, 100);
  auto options = default_options();
  options.with_shared_tcp_pool(*pool->reserve_lease());
  // The argument is evaluated first, so both leases are briefly held and the pool needs room for
  // two.
  options.with_shared_tcp_pool(*pool->reserve_lease());
  EXPECT_EQ(pool->leases_in_use(), 1u);
  // Overwriting the options drops the lease they own.
  options = default_options();
  EXPECT_EQ(pool->leases_in_use(), 0u);
}

}  // namespace ipstack_bridge_stack_test
}  // namespace ipstack_bridge::stack
