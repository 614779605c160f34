#include "mesh_vpn/service/start_mesh.h"

#include <utility>

#include "common/log.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn/storage/identity.h"
#include "relay_lib/access_control.h"

namespace mesh_vpn::service {

boost::asio::awaitable<common::Result<mesh::StartedEngine, VpnError>> start_mesh(MeshStart start,
                                                                                mesh::EngineServices services) {
  const config::AppConfig& config = *start.config;
  start.runtime->set_status_text(status::kStarting, "Loading identity");
  auto identity = storage::identity::load_or_create(config.identity_path);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  std::string identity_text = relay_lib::crypto::asymmetric::encode_identity((*identity)->identity());
  common::log::info("mesh_vpn::service", "VPN identity ready", {{"identity", identity_text}});
  start.runtime->set_identity(std::move(identity_text));

  mesh::EngineInputs inputs{.seed_relays = std::move(start.seed_relays),
                            .client_routes = {},
                            .identity = std::move(*identity),
                            .access_policy = nullptr,
                            .run_token = start.run_token,
                            .runtime = start.runtime};
  if (config.mode == config::VpnMode::Gateway) {
    inputs.access_policy =
        std::make_shared<const relay_lib::access_control::AccessControl>(relay_lib::access_control::AccessControl::default_policy());
  } else {
    if (!config.gateway_identity) co_return std::unexpected(VpnError::config("client gateway identity is missing"));
    inputs.access_policy = relay_lib::access_control::vpn_device_policy({*config.gateway_identity}, true);
    // Default routes are never handed on to the relay attachment.
    for (const auto& route : config.routes)
      if (!route.is_default()) inputs.client_routes.push_back(route);
  }

  start.runtime->set_status_text(status::kStarting, "Connecting to seed relays");
  auto started = co_await mesh::start_engine(std::move(inputs), std::move(services));
  co_return started;
}

}  // namespace mesh_vpn::service
