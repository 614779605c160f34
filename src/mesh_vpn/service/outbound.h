// The host's outbound road: what the packet device emits, back to the device it belongs to.
//
// The packet-enqueue task asks `home::tunnel_destination` which identity each packet goes to (an
// admitted Home device on a host, the Home host on a Home client, a classic client on a classic
// gateway); the two selection loops send the queued batches through `HostMesh` under the
// destination device's Home authorization (`AuthorizationSendGuard`).
//
//   auto destinations = service::home::tunnel_destinations(context);
//   auto guard = std::make_shared<service::AuthorizationSendGuard>();
//   co_await sender::select_loop({service::mesh_payload_sender(mesh), guard}, queue, token, runtime, 0);
//
// The Home retirement task of a run (`home::run_retirement`) asks the packet device to retire each
// Home session that the admission table let go, and only then forgets it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/service/sender/sender.h"

namespace common::rt {
template <typename T>
class Watch;
}

namespace mesh_vpn::mesh::engine {
class MeshEngine;
}

namespace mesh_vpn::service {

class HostMesh;
class PacketDeviceRoad;
struct ServiceContext;

// Runs a batch send while the destination device's authorization stays valid: the bound handle
// carried with the batch (`context_extra`, a `home_authorization::HomeAuthorization`), else the
// unbound handle of its record. A record that is no Home authorization record never sends.
class AuthorizationSendGuard final : public sender::HomeSendGuard {
 public:
  boost::asio::awaitable<common::Result<void, VpnError>> run_while_valid(
      const sender::AuthorizationHandle& authorization, const std::shared_ptr<const void>& live_session,
      boost::asio::awaitable<common::Result<void, VpnError>> operation) override;
  std::optional<common::Result<void, VpnError>> check_valid_now(
      const sender::AuthorizationHandle& authorization, const std::shared_ptr<const void>& live_session) const override;
  // A read permit of the authorization's in-flight lock, which its revocation waits for.
  sender::NowHold hold_now(const sender::AuthorizationHandle& authorization) const override;
  // check_valid_now from the record the hold found, with no second look-up of it.
  std::optional<common::Result<void, VpnError>> check_held_now(
      const sender::NowHold& hold, const sender::AuthorizationHandle& authorization,
      const std::shared_ptr<const void>& live_session) const override;
  // The Home session of the authorization is over: its record was revoked.
  bool retired(const sender::AuthorizationHandle& authorization) const override;
};

// The mesh's send of one VPN payload, to the identity whose text the destination bytes hold.
std::shared_ptr<sender::VpnPayloadSender> mesh_payload_sender(std::shared_ptr<HostMesh> mesh);

// `Security` "Unexpected Home admission" without a Home client authorization.
common::Result<std::shared_ptr<admission::home_authorization::HomeAuthorizationInner>, VpnError>
unexpected_home_admission(const std::shared_ptr<admission::home_authorization::HomeAuthorizationInner>& authorization);
// `Config` "Home gateway is missing" without the Home host's identity.
common::Result<std::reference_wrapper<const std::string>, VpnError> home_gateway_required(
    const std::optional<std::string>& gateway);

// One more accepted Home admission: the counter goes up by one and every watcher wakes. The loop
// is its only writer.
void bump_admission_counter(common::rt::Watch<std::uint64_t>& counter);

// A Home client's VPN run, as its stop takes it apart.
struct ClientRun {
  // The client's own Home authorization with its host, when the run holds one.
  std::optional<admission::home_authorization::HomeAuthorization> authorization;
  std::shared_ptr<mesh::engine::MeshEngine> engine;
  // Stands in for mesh::stop_transport on `engine` (tests).
  std::function<boost::asio::awaitable<void>()> stop_transport = nullptr;
};

// Revokes the run's Home authorization and waits until no confirmed use of it remains, then
// stops the relay transport: nothing that confirmed the authorization still runs when the
// transport goes. Never fails.
boost::asio::awaitable<void> stop_run(ClientRun run);

namespace home {

// The identity one emitted packet goes to. The context is on the host side unless it holds a Home
// client's own authorization. With an origin authorization on a host: the packet must be towards
// that device's tunnel address (the header rules' error), the authorization must still revalidate
// (its error), and without a known destination the lease holding the tunnel address must be that
// very authorization's ("Home tunnel has no destination identity": a retired session's packet
// never reaches the next device at its address). On a Home client: "Home client authorization
// changed" unless the origin is the session's own record; the header rules from the device;
// "Home gateway is missing". Without an origin authorization, only a classic gateway: "Home
// packet is missing authorization"; "destination {a} is not a connected client", "destination {a}
// is outside the client lease", the forwarding verdict's error. `State` "gateway admission is
// unavailable" where the admission state is needed and missing.
boost::asio::awaitable<common::Result<sender::SharedBytes, VpnError>> tunnel_destination(
    const ServiceContext& context, const sender::InspectedPacket& packet, const sender::PacketOrigin& origin);
// tunnel_destination's answer when it needs no wait; nullopt when it does (no origin
// authorization, or the lease table's lock not free).
std::optional<common::Result<sender::SharedBytes, VpnError>> tunnel_destination_now(
    const ServiceContext& context, const sender::InspectedPacket& packet, const sender::PacketOrigin& origin);
std::shared_ptr<sender::TunnelDestinations> tunnel_destinations(const ServiceContext& context);

// `State` "Packet device does not support Home retirement".
VpnError retirement_unsupported();

// Until `stop` is cancelled (success): whenever a lifecycle event is due, what ran out is expired
// and each Home session the table let go is retired on the device, then forgotten. A device's
// failure ends the task with its error; the lease stays in retired_sessions, and the later ones
// are not retired.
boost::asio::awaitable<common::Result<void, VpnError>> run_retirement(std::shared_ptr<admission::AdmissionState> state,
                                                                     std::shared_ptr<PacketDeviceRoad> device,
                                                                     common::rt::CancellationToken stop);

}  // namespace home

}  // namespace mesh_vpn::service
