#include "mesh_vpn/kernel_gateway/gateway.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace mesh_vpn::kernel_gateway {

namespace {

constexpr std::array<std::uint8_t, 4> kHostTunnelIpv4{10, 77, 0, 1};

}  // namespace

VpnError cancelled_error() { return VpnError::from_message("kernel gateway cancelled"); }

common::Result<bool, VpnError> KernelGateway::check_host_access(
    const service::ValidatedHomePacket& packet, const admission::home_authorization::HomeAuthorization& authorization) const {
  if (packet.authorization != authorization.inner())
    return std::unexpected(VpnError::security("Validated Home packet authorization differs"));
  if (packet.direction != HomePacketDirection::FromDevice)
    return std::unexpected(VpnError::security("Validated Home packet authorization or direction differs"));
  if (!packet.transport.has_ports || packet.transport.destination_port != 53) return true;
  const auto& granted = packet.authorization->grant().route_set.virtual_dns;
  // Same family and every address byte: an IPv4 destination never matches an IPv6 entry.
  return std::find(granted.begin(), granted.end(), packet.packet.destination) == granted.end();
}

boost::asio::awaitable<common::Result<bool, VpnError>> KernelGateway::forward_home_packet(
    const service::ValidatedHomePacket& packet, const admission::home_authorization::HomeAuthorization& authorization) {
  auto to_host = check_host_access(packet, authorization);
  if (!to_host) co_return std::unexpected(std::move(to_host.error()));
  const auto& destination = packet.packet.destination;
  if (*to_host && destination.is_v4() && destination.to_v4().to_bytes() == kHostTunnelIpv4) {
    // Made once, before the guard looks at the authorization; a renewal meanwhile never repeats it.
    auto writing = write_to_host(packet.packet.bytes);
    co_return co_await admission::home_authorization::run_while_valid<bool>(authorization, std::move(writing));
  }
  if (!forwarders_) co_return std::unexpected(VpnError::state("Home forwarder state is unavailable"));
  co_return co_await forwarders_->check_packet_source(packet, authorization);
}

boost::asio::awaitable<common::Result<bool, VpnError>> KernelGateway::write_packet(std::span<const std::uint8_t>) {
  co_return std::unexpected(VpnError::security("kernel gateway forwards only authorized Home packets"));
}

boost::asio::awaitable<common::Result<void, VpnError>> KernelGateway::retire_home(const admission::LeaseHandle& lease) {
  if (!forwarders_) co_return std::unexpected(VpnError::state("Home forwarder state is unavailable"));
  co_return co_await forwarders_->retire_session(lease);
}

boost::asio::awaitable<common::Result<bool, VpnError>> KernelGateway::write_to_host(std::span<const std::uint8_t> packet) {
  auto written = co_await tun_->write_packet(packet);
  if (written) co_return true;
  const auto& failure = written.error();
  if (failure.kind == platform::tun::TunError::Kind::ShortWrite)
    co_return std::unexpected(VpnError::tun(fmt::format("short packet write: {}/{}", failure.accepted, failure.length)));
  co_return std::unexpected(VpnError::tun("packet write failed: " + failure.text()));
}

}  // namespace mesh_vpn::kernel_gateway
