// Classic VPN admission over control messages: a classic VPN gateway takes connection requests
// (VLVC frames) from clients, admits each one in an admission lane and answers "Connected" with
// the lease's tunnel addresses or a rejection; a Home host refuses them; every packet a classic
// client sends is held to its lease by the remote tunnel policy.
//
//   if (co_await classic::next_message(message, intake)) return;   // consumed, else a batch
//   auto ok = co_await classic::remote_tunnel_policy(*state, lease, source, destination, mark);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/ip_network.h"
#include "common/result.h"
#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/admission/classic/admit.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/mesh/mesh.h"

namespace common::rt {
class Runtime;
}
namespace mesh_vpn::status {
class VpnRuntimeState;
}

namespace mesh_vpn::service {
class AdmissionLanes;
class HostMesh;
}  // namespace mesh_vpn::service

namespace mesh_vpn::service::classic {

// What the intake and its jobs stand on.
struct Intake {
  std::shared_ptr<admission::AdmissionState> state;
  std::shared_ptr<HostMesh> mesh;
  std::shared_ptr<status::VpnRuntimeState> status;
  common::rt::Runtime* runtime = nullptr;  // its blocking pool verifies passwords
  AdmissionLanes* lanes = nullptr;
};

// Consumes a VPN control message (true): a connection request goes to lane 1 (the sender's
// lease is fresh), 2 (a password verifier is set) or 0; a full lane drops it unanswered. A frame
// that does not decode ("VPN control message dropped") or an answer kind ("unexpected VPN
// control message") is logged and dropped. Anything else is left to the caller (false). The
// frame's copy of a password is wiped before this returns.
boost::asio::awaitable<bool> next_message(mesh::engine::MeshIncomingMessage& message, const Intake& intake);

// One connection request's job: the decision, then "Connected" with the addresses or the
// rejection (a `Security` error's own text, else "VPN host could not validate the connection").
boost::asio::awaitable<void> handle_request(std::string sender, admission::classic::ConnectionRequest request,
                                            Intake intake);

// Sends an encoded answer to `sender`; a failed encoding or send is logged and counted.
boost::asio::awaitable<void> send_admission_response(std::string sender,
                                                     common::Result<std::vector<std::uint8_t>, VpnError> frame,
                                                     std::shared_ptr<HostMesh> mesh,
                                                     std::shared_ptr<status::VpnRuntimeState> status);

// A Home host's refusal of a classic connection request.
boost::asio::awaitable<void> refuse_unpaired(std::string sender, std::shared_ptr<HostMesh> mesh,
                                             std::shared_ptr<status::VpnRuntimeState> status);

// One packet of a classic client: its source must be the lease's tunnel address of its family
// (`Security` "source {a} is outside the client lease"), its destination (local or public)
// allowed for the lease, and, once per batch (`batch_mark` clear), the lease still the client's.
boost::asio::awaitable<common::Result<void, VpnError>> remote_tunnel_policy(admission::AdmissionState& state,
                                                                           const admission::LeaseHandle& lease,
                                                                           const common::ip_network::IpAddress& source,
                                                                           const common::ip_network::IpAddress& destination,
                                                                           bool& batch_mark);

// Whether a destination counts as public: not private, loopback, link-local, multicast or the
// IPv4 broadcast address (IPv6: not ::1, fc00::/7, fe80::/10, ff00::/8).
bool is_public_destination(const common::ip_network::IpAddress& destination);

}  // namespace mesh_vpn::service::classic
