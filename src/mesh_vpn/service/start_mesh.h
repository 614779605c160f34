// The mesh start of a VPN run: the run's identity loaded (made when its file is missing) and
// announced in the status record, who may reach it over the relay network (a gateway: the relay
// client's default policy and its admission state; a Home client: its configured gateway only),
// the engine started on the seed relays, then the run's Home session step with the engine.
//
//   auto session = co_await service::start_mesh({.config = checked, .seed_relays = seeds,
//                                                .run_token = token, .runtime = status},
//                                               {.runtime = &vpn_runtime});
//   if (!session) return std::unexpected(session.error());
//   ... co_await mesh::stop_transport(*session->engine);
//
// Status texts (phase starting): "Loading identity", then "Connecting to seed relays"; INFO "VPN
// identity ready" with the 43-character identity text (target mesh_vpn::service).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/ip_network.h"
#include "common/result.h"
#include "common/rt/cancellation.h"
#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/config/validated.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/mesh/mesh.h"
#include "mesh_vpn/storage/identity.h"

namespace mesh_vpn::service {

// A host's tunnel addresses: its devices reach it, and its DNS, there.
common::ip_network::IpAddress host_tunnel_ipv4();
common::ip_network::IpAddress host_tunnel_ipv6();

// What the mesh start hands on to the run: the engine with its lane receivers, and the admission
// state of a gateway (none for a Home client).
struct MeshSession {
  std::shared_ptr<mesh::engine::MeshEngine> engine;
  mesh::engine::LaneReceivers lanes;
  std::shared_ptr<admission::AdmissionState> admission;
  // The run's identity, as the mesh start loaded it (the run loads it once).
  storage::identity::SigningKey identity = nullptr;
  // The run's own tunnel addresses; a host's are 10.77.0.1 and fd77:a7c1:5e3b::1.
  common::ip_network::IpAddress tunnel_ipv4 = host_tunnel_ipv4();
  common::ip_network::IpAddress tunnel_ipv6 = host_tunnel_ipv6();
};

// The Home session step: given the started session, its error ends the start (after one
// transport stop). None: nothing more to do (a gateway's admission runs in the host loop).
using HomeSessionStep = std::function<boost::asio::awaitable<common::Result<void, VpnError>>(MeshSession&)>;

struct MeshStart {
  config::ValidatedConfig config;
  std::vector<std::string> seed_relays;
  common::rt::CancellationToken run_token;
  std::shared_ptr<status::VpnRuntimeState> runtime;
  // A gateway's admission state prepared by the caller; a gateway without one gets one here.
  std::shared_ptr<admission::AdmissionState> admission = nullptr;
  HomeSessionStep home_session_step = nullptr;
};

// The identity's error as it is; `Config` "client gateway identity is missing" for a client
// without one; the gateway password's error; `State` "Home password protection worker failed";
// the engine start's errors as they are (its transport already stopped); the Home session step's
// error after one transport stop.
boost::asio::awaitable<common::Result<MeshSession, VpnError>> start_mesh(MeshStart start, mesh::EngineServices services);

// A host's session must carry the host's own tunnel addresses; any other pair stops the transport
// and gives `State` "userspace gateway received invalid tunnel addresses".
boost::asio::awaitable<common::Result<void, VpnError>> check_host_tunnel(MeshSession& session);

}  // namespace mesh_vpn::service
