#include "mesh_vpn/service/packet_gates.h"

#include <string>

#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/home_policy.h"
#include "mesh_vpn/service/host_loop.h"

namespace mesh_vpn::service {

namespace asio = boost::asio;
using admission::home_authorization::HomeAuthorization;
using admission::home_authorization::HomeAuthorizationInner;

asio::awaitable<common::Result<PacketSender, VpnError>> packet_sender_gate(const ServiceContext& context,
                                                                          std::string_view sender) {
  if (!context.home_host) {
    if (!context.gateway_identity || *context.gateway_identity != sender)
      co_return std::unexpected(VpnError::security("packet sender is not the configured gateway"));
    co_return PacketSender{};
  }
  if (!context.gateway_admission) co_return std::unexpected(VpnError::state("gateway admission is unavailable"));
  admission::LeaseHandle lease = co_await admission::leases::live_lease(*context.gateway_admission, std::string(sender));
  if (!lease) co_return std::unexpected(VpnError::security("client has not connected"));
  co_return PacketSender{.lease = std::move(lease)};
}

std::optional<common::Result<PacketSender, VpnError>> packet_sender_gate_now(const ServiceContext& context,
                                                                            std::string_view sender) {
  if (!context.home_host) {
    if (!context.gateway_identity || *context.gateway_identity != sender)
      return std::unexpected(VpnError::security("packet sender is not the configured gateway"));
    return PacketSender{};
  }
  if (!context.gateway_admission) return std::unexpected(VpnError::state("gateway admission is unavailable"));
  auto lease = admission::leases::live_lease_now(*context.gateway_admission, sender);
  if (!lease) return std::nullopt;
  if (!*lease) return std::unexpected(VpnError::security("client has not connected"));
  return PacketSender{.lease = std::move(*lease)};
}

HomePacketAuthorization packet_rules(const HomeAuthorizationInner& authorization) {
  const auto& grant = authorization.grant();
  return HomePacketAuthorization{
      .tunnel_ipv4 = grant.tunnel_ipv4,
      .tunnel_ipv6 = grant.tunnel_ipv6,
      .virtual_endpoints = grant.route_set.virtual_dns,
      .admitted_routes = authorization.admitted_routes(),
      .route_set = &authorization.route_set(),
      // A device told to resolve with its current network's servers may reach them through the
      // tunnel; under the Home resolvers its DNS goes to the virtual endpoint only.
      .dns_to_other_destinations = grant.route_set.dns_kind == HomeDnsPolicy::CurrentNetwork};
}

asio::awaitable<common::Result<ValidatedHomePacket, VpnError>> home_packet_gate(
    const admission::inspection::InspectedPacket& packet, const ServiceContext& context, BatchSender& sender,
    const HomeAuthorization& held) {
  const HomePacket headers{.bytes = packet.bytes, .source = packet.source, .destination = packet.destination};
  if (!sender.sender.home()) {
    const auto& own = context.home_client_authorization;
    if (!own) co_return std::unexpected(VpnError::security("Home packet is missing authorization"));
    if (own != held.inner()) co_return std::unexpected(VpnError::security("Home packet authorization changed"));
    auto summary = wire::home_packet::check_headers(headers, packet_rules(*own), HomePacketDirection::ToDevice);
    if (!summary) co_return std::unexpected(std::move(summary.error()));
    co_return ValidatedHomePacket{
        .transport = *summary, .packet = packet, .authorization = own, .direction = HomePacketDirection::ToDevice};
  }
  const auto& lease = sender.sender.lease;
  if (!lease->home) co_return std::unexpected(VpnError::security("client lease is not a Home admission"));
  const auto& current = lease->home->authorization();
  if (current != held.inner()) co_return std::unexpected(VpnError::security("Home packet authorization changed"));
  auto summary = wire::home_packet::check_headers(headers, packet_rules(*current), HomePacketDirection::FromDevice);
  if (!summary) co_return std::unexpected(std::move(summary.error()));
  if (!sender.lease_confirmed) {
    if (!context.gateway_admission) co_return std::unexpected(VpnError::state("gateway admission is unavailable"));
    auto refreshed = admission::leases::lease_for_sender_now(*context.gateway_admission, lease);
    if (!refreshed) refreshed = co_await admission::leases::lease_for_sender(*context.gateway_admission, lease);
    if (!*refreshed) co_return std::unexpected(std::move(refreshed->error()));
    sender.lease_confirmed = true;
  }
  co_return ValidatedHomePacket{
      .transport = *summary, .packet = packet, .authorization = current, .direction = HomePacketDirection::FromDevice};
}

}  // namespace mesh_vpn::service
