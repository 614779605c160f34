/*
 * Produces the option sets a stack is built from and the address filter they start with. The
 * gateway set is the defaults with fields overwritten, so the unicast filter stays in place.
 */
#include "ipstack_bridge/stack/options.h"

#include <algorithm>

#include "ipstack/wire/address.h"

namespace ipstack_bridge::stack {

void StackOptions::with_shared_tcp_pool(std::shared_ptr<tcp::socket_pool::TcpPoolLease> lease) {
  // Read before the move empties `lease`. A null lease drops the held one but leaves the limit
  // unchanged.
  if (lease) tcp_socket_limit = lease->per_lease_max();
  shared_tcp_pool = std::move(lease);
}

IpFilter unicast_only() {
  return [](const ipstack::wire::IpAddress& src, const ipstack::wire::IpAddress& dst) {
    return ipstack::wire::is_unicast(src) && ipstack::wire::is_unicast(dst);
  };
}

StackOptions default_options() { return StackOptions{}; }

StackOptions gateway_options(std::size_t tcp_capacity, std::size_t device_mtu) {
  auto options = default_options();
  options.enable_udp = true;
  options.enable_tcp = true;
  options.enable_icmp = false;
  options.packet_queue_capacity = 512;
  options.udp_queue_capacity = 512;
  // A capacity of 100 gives 100 slots and 4,096 gives 512; 0 gives 0, which build() refuses.
  options.tcp_queue_capacity = std::min<std::size_t>(tcp_capacity, 512);
  options.tcp_socket_limit = tcp_capacity;
  options.receive_window_bytes = 393'216;
  options.send_window_bytes = 819'200;
  options.tcp_staging = TcpStaging{.receive_staging_bytes = 32'768, .send_staging_bytes = 32'768};
  options.device_mtu = device_mtu;
  return options;
}

std::size_t effective_tcp_socket_limit(const StackOptions& options) {
  if (!options.shared_tcp_pool) return options.tcp_socket_limit;
  return std::min(options.tcp_socket_limit, options.shared_tcp_pool->per_lease_max());
}

}  // namespace ipstack_bridge::stack
