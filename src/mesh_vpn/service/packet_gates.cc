/*
 * Settles in two steps whether a batch's packets may go on. The sender gate answers with a
 * `PacketSender`, and its null or set lease later picks the branch of the packet gate: the
 * gateway's packets towards this device, or a client's packets from its device. The packet gate
 * checks record and headers on each call, then refreshes a client's lease until one refresh has
 * succeeded for the batch. Both gates have a form that never waits, where an outer `nullopt` means
 * "would wait" and is no verdict.
 */
#include "mesh_vpn/service/packet_gates.h"

#include <string>

#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/home_policy.h"
#include "mesh_vpn/service/host_loop.h"

namespace mesh_vpn::service {

namespace asio = boost::asio;
using admission::home_authorization::HomeAuthorization;
using admission::home_authorization::HomeAuthorizationInner;

// `context` is held by reference and `sender` as a view, so the caller keeps both alive until the
// awaited result is there.
asio::awaitable<common::Result<PacketSender, VpnError>> packet_sender_gate(const ServiceContext& context,
                                                                          std::string_view sender) {
  if (!context.home_host) {
    if (!context.gateway_identity || *context.gateway_identity != sender)
      co_return std::unexpected(VpnError::security("packet sender is not the configured gateway"));
    // The null lease is the mark of the gateway: `home()` is then false, which later selects the
    // `ToDevice` rules and skips the lease refresh.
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
  // Two levels of emptiness: no outer value means the lookup would have to wait, while a null
  // handle inside is a final answer, no live lease.
  if (!lease) return std::nullopt;
  if (!*lease) return std::unexpected(VpnError::security("client has not connected"));
  return PacketSender{.lease = std::move(*lease)};
}

// `route_set` is a plain pointer that the result does not own, so the result must not outlive what
// the authorization refers to; the callers below use it within a single `check_headers` call.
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

namespace {

// The gate's checks up to the lease refresh, which the forms below do each their way; a refusal
// is the answer, else the packet as it passes.
common::Result<ValidatedHomePacket, VpnError> check_home_packet(const admission::inspection::InspectedPacket& packet,
                                                               const ServiceContext& context, const BatchSender& sender,
                                                               const HomeAuthorization& held) {
  const HomePacket headers{.bytes = packet.bytes, .source = packet.source, .destination = packet.destination};
  if (!sender.sender.home()) {
    const auto& own = context.home_client_authorization;
    if (!own) return std::unexpected(VpnError::security("Home packet is missing authorization"));
    // Compares the record itself, not its contents: a new authorization with an equal grant is
    // still refused under a handle to the old one.
    if (own != held.inner()) return std::unexpected(VpnError::security("Home packet authorization changed"));
    auto summary = wire::home_packet::check_headers(headers, packet_rules(*own), HomePacketDirection::ToDevice);
    if (!summary) return std::unexpected(std::move(summary.error()));
    return ValidatedHomePacket{
        .transport = *summary, .packet = packet, .authorization = own, .direction = HomePacketDirection::ToDevice};
  }
  // `home()` was true, so the lease is not null here; its `home` part may still be, and has to be
  // tested before it is read.
  const auto& lease = sender.sender.lease;
  if (!lease->home) return std::unexpected(VpnError::security("client lease is not a Home admission"));
  const auto& current = lease->home->authorization();
  if (current != held.inner()) return std::unexpected(VpnError::security("Home packet authorization changed"));
  auto summary = wire::home_packet::check_headers(headers, packet_rules(*current), HomePacketDirection::FromDevice);
  if (!summary) return std::unexpected(std::move(summary.error()));
  return ValidatedHomePacket{
      .transport = *summary, .packet = packet, .authorization = current, .direction = HomePacketDirection::FromDevice};
}

// Due only for a client's batch that has no successful refresh yet. With five passing packets, the
// first refreshes the lease and the other four skip it; a gateway batch has no lease to refresh.
bool refresh_due(const BatchSender& sender) { return sender.sender.home() && !sender.lease_confirmed; }

}  // namespace

std::optional<common::Result<ValidatedHomePacket, VpnError>> home_packet_gate_now(
    const admission::inspection::InspectedPacket& packet, const ServiceContext& context, BatchSender& sender,
    const HomeAuthorization& held) {
  auto checked = check_home_packet(packet, context, sender, held);
  // A refused packet returns before the refresh, so a batch of nothing but refused packets leaves
  // its lease unrefreshed.
  if (!checked || !refresh_due(sender)) return checked;
  if (!context.gateway_admission) return std::unexpected(VpnError::state("gateway admission is unavailable"));
  auto refreshed = admission::leases::lease_for_sender_now(*context.gateway_admission, sender.sender.lease);
  if (!refreshed) return std::nullopt;
  if (!*refreshed) return std::unexpected(std::move(refreshed->error()));
  // Set only after success: a failed or waiting refresh leaves the flag clear, and the next packet
  // of the batch tries again.
  sender.lease_confirmed = true;
  return checked;
}

asio::awaitable<common::Result<ValidatedHomePacket, VpnError>> home_packet_gate(
    const admission::inspection::InspectedPacket& packet, const ServiceContext& context, BatchSender& sender,
    const HomeAuthorization& held) {
  // A `nullopt` comes only from the refresh, after the admission state was found present; that is
  // why the pointer is dereferenced below without another test. The check is run again because the
  // first result was dropped with the `nullopt`.
  if (auto now = home_packet_gate_now(packet, context, sender, held)) co_return std::move(*now);
  // Only the lease refresh is left, and it waits.
  auto checked = check_home_packet(packet, context, sender, held);
  if (!checked) co_return checked;
  auto refreshed = co_await admission::leases::lease_for_sender(*context.gateway_admission, sender.sender.lease);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  sender.lease_confirmed = true;
  co_return checked;
}

}  // namespace mesh_vpn::service
