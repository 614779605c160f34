// The two gates of a VPN packet batch, before the packet device sees anything: whether the batch's
// sender may send packets here at all (a host: a client holding a live lease; a Home client: its
// configured gateway), and whether one Home packet of the batch may pass under the authorization
// the loop holds for the batch.
//
//   auto sender = co_await service::packet_sender_gate(context, sender_identity);
//   if (!sender) drop_batch(sender.error());                  // "client has not connected"
//   BatchSender batch{.sender = *sender};
//   auto packet = co_await service::home_packet_gate(inspected, context, batch, held);
//   if (!packet) drop(packet.error());                        // "Home packet has an incorrect tunnel address"
//
// They keep nothing between calls beyond the batch record the caller hands in.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "mesh_vpn/admission/client_leases.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/admission/inspection.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/service/validated_home_packet.h"
#include "mesh_vpn/wire/home_packet.h"

namespace mesh_vpn::service {

struct ServiceContext;

// Who sent a batch: the configured gateway (no lease), or a leased client of this host.
struct PacketSender {
  admission::LeaseHandle lease;  // none: the gateway
  bool home() const { return lease != nullptr; }
};

// The sender of the batch being delivered, with whether its lease was confirmed for the batch.
struct BatchSender {
  PacketSender sender;
  bool lease_confirmed = false;
};

// Host flag clear: the sender must be the configured gateway, byte for byte, else `Security`
// "packet sender is not the configured gateway". Host flag set: `State` "gateway admission is
// unavailable" without an admission state; `Security` "client has not connected" without a live
// lease. The lease is not refreshed here.
boost::asio::awaitable<common::Result<PacketSender, VpnError>> packet_sender_gate(const ServiceContext& context,
                                                                                 std::string_view sender);
// The same answer when it needs no wait (the common case: a free lease lock and a live lease);
// nullopt when the lease lookup would wait: then ask packet_sender_gate.
std::optional<common::Result<PacketSender, VpnError>> packet_sender_gate_now(const ServiceContext& context,
                                                                            std::string_view sender);

// What the Home header rules read of an authorization's grant.
HomePacketAuthorization packet_rules(const admission::home_authorization::HomeAuthorizationInner& authorization);

// A client's packet (towards the Home network): `Security` "client lease is not a Home
// admission", "Home packet authorization changed" unless the lease's Home session holds the very
// record of `held`; the header rules' error as it is; then, once per batch, the lease refreshed
// (`State` "gateway admission is unavailable", the lease's own error). The gateway's packet
// (towards this Home client): `Security` "Home packet is missing authorization", "Home packet
// authorization changed"; the header rules.
boost::asio::awaitable<common::Result<ValidatedHomePacket, VpnError>> home_packet_gate(
    const admission::inspection::InspectedPacket& packet, const ServiceContext& context, BatchSender& sender,
    const admission::home_authorization::HomeAuthorization& held);
// The same answer without a frame; nullopt (nothing changed) when the once-per-batch lease
// refresh would wait: then ask home_packet_gate.
std::optional<common::Result<ValidatedHomePacket, VpnError>> home_packet_gate_now(
    const admission::inspection::InspectedPacket& packet, const ServiceContext& context, BatchSender& sender,
    const admission::home_authorization::HomeAuthorization& held);

}  // namespace mesh_vpn::service
