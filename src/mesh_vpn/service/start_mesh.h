// The mesh start of a VPN run: the run's identity loaded (made when its file is missing) and
// announced in the status record, who may reach it over the relay network (a gateway: the relay
// client's default policy; a Home client: its configured gateway only), then the engine started
// on the seed relays.
//
//   auto started = co_await service::start_mesh({.config = checked, .seed_relays = seeds,
//                                                .run_token = token, .runtime = status},
//                                               {.runtime = &vpn_runtime});
//   if (!started) return std::unexpected(started.error());
//   ... co_await mesh::stop_transport(*started->engine);
//
// Status texts (phase starting): "Loading identity", then "Connecting to seed relays"; INFO "VPN
// identity ready" with the 43-character identity text (target mesh_vpn::service).
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "mesh_vpn/config/validated.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/mesh/engine_start.h"

namespace mesh_vpn::service {

struct MeshStart {
  config::ValidatedConfig config;
  std::vector<std::string> seed_relays;
  common::rt::CancellationToken run_token;
  std::shared_ptr<status::VpnRuntimeState> runtime;
};

// The identity's error as it is; `Config` "client gateway identity is missing" for a client
// without one; the engine start's errors as they are (its transport already stopped).
boost::asio::awaitable<common::Result<mesh::StartedEngine, VpnError>> start_mesh(MeshStart start,
                                                                                mesh::EngineServices services);

}  // namespace mesh_vpn::service
