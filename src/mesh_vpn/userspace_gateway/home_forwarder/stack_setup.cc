#include "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.h"

#include <utility>

#include "common/result.h"

namespace mesh_vpn::userspace_gateway::home_forwarder {

common::Result<HomeStackSetup, VpnError> HomeForwarder::stack_setup(HomeDeviceRecord& device) {
  auto options = ipstack_bridge::stack::default_options();
  options.enable_udp = true;
  options.enable_tcp = true;
  options.enable_icmp = false;
  options.packet_queue_capacity = 32;
  options.udp_queue_capacity = 32;
  options.tcp_queue_capacity = 32;
  options.with_shared_tcp_pool(device.tcp_lease);
  options.tcp_staging = ipstack_bridge::stack::TcpStaging{.receive_staging_bytes = 32'768, .send_staging_bytes = 32'768};
  options.receive_window_bytes = 393'216;
  options.send_window_bytes = 819'200;
  options.device_mtu = device.mtu;

  auto reservation = std::exchange(device.stack_reservation, nullptr);
  // Returning drops `options`, and with them the lease reference taken above.
  if (!reservation) return std::unexpected(VpnError::state("Home stack reservation was already consumed"));
  return HomeStackSetup{.options = std::move(options), .stack_reservation = std::move(reservation)};
}

}  // namespace mesh_vpn::userspace_gateway::home_forwarder
