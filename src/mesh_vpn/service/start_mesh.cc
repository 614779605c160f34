#include "mesh_vpn/service/start_mesh.h"

#include <optional>
#include <utility>

#include "common/log.h"
#include "common/random.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/admission/password_access.h"
#include "mesh_vpn/home_policy.h"
#include "mesh_vpn/mesh/mesh.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn/storage/identity.h"
#include "relay_lib/access_control.h"

namespace mesh_vpn::service {

namespace {

bool classic_gateway(const config::AppConfig& config) {
  return config.mode == config::VpnMode::Gateway && !config.home_client && !config.home_host;
}

// The access-password state of a gateway built here: a classic gateway's start password hashed
// into a verifier on the blocking pool, an empty state otherwise.
boost::asio::awaitable<common::Result<std::shared_ptr<admission::password_access::PasswordAccess>, VpnError>>
gateway_password_access(const config::AppConfig& config, common::rt::Runtime* runtime) {
  using admission::password_access::PasswordAccess;
  if (!classic_gateway(config)) co_return std::make_shared<PasswordAccess>();
  auto password = config.gateway_password();
  if (!password) co_return std::unexpected(std::move(password.error()));
  if (!*password) co_return std::make_shared<PasswordAccess>();
  if (!runtime) co_return std::unexpected(VpnError::state("Home password protection worker failed"));
  std::string text(**password);
  auto hashed = co_await runtime->spawn_blocking([text = std::move(text)]() mutable {
    auto verifier = admission::password_access::hash_access_password(text);
    common::random::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.capacity()));
    return verifier;
  });
  if (!hashed) co_return std::unexpected(VpnError::state("Home password protection worker failed"));
  if (!*hashed) co_return std::unexpected(std::move(hashed->error()));
  co_return admission::password_access::new_verifier_state(**hashed);
}

}  // namespace

boost::asio::awaitable<common::Result<MeshSession, VpnError>> start_mesh(MeshStart start, mesh::EngineServices services) {
  const config::AppConfig& config = *start.config;
  start.runtime->set_status_text(status::kStarting, "Loading identity");
  auto identity = storage::identity::load_or_create(config.identity_path);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  std::string identity_text = relay_lib::crypto::asymmetric::encode_identity((*identity)->identity());
  common::log::info("mesh_vpn::service", "VPN identity ready", {{"identity", identity_text}});
  start.runtime->set_identity(std::move(identity_text));

  const storage::identity::SigningKey run_identity = *identity;
  mesh::EngineInputs inputs{.seed_relays = std::move(start.seed_relays),
                            .client_routes = {},
                            .identity = std::move(*identity),
                            .access_policy = nullptr,
                            .run_token = start.run_token,
                            .runtime = start.runtime};
  std::shared_ptr<admission::AdmissionState> admission = std::move(start.admission);
  if (config.mode == config::VpnMode::Gateway) {
    if (!admission) {
      auto access = co_await gateway_password_access(config, services.runtime);
      if (!access) co_return std::unexpected(std::move(access.error()));
      admission = admission::AdmissionState::create(
          {.config = config, .classic_gateway = classic_gateway(config), .password = std::move(*access)});
    }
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
  if (!started) co_return std::unexpected(std::move(started.error()));
  MeshSession session{.engine = std::move(started->engine),
                      .lanes = std::move(started->lanes),
                      .admission = admission,
                      .identity = run_identity};
  if (start.home_session_step) {
    auto stepped = co_await start.home_session_step(session);
    if (!stepped) {
      VpnError error = std::move(stepped.error());
      co_await mesh::stop_transport(*session.engine);
      co_return std::unexpected(std::move(error));
    }
  }
  co_return session;
}

common::ip_network::IpAddress host_tunnel_ipv4() { return home_policy::virtual_dns_endpoints()[0]; }
common::ip_network::IpAddress host_tunnel_ipv6() { return home_policy::virtual_dns_endpoints()[1]; }

boost::asio::awaitable<common::Result<void, VpnError>> check_host_tunnel(MeshSession& session) {
  if (session.tunnel_ipv4 == host_tunnel_ipv4() && session.tunnel_ipv6 == host_tunnel_ipv6()) {
    co_return common::Result<void, VpnError>{};
  }
  co_await mesh::stop_transport(*session.engine);
  co_return std::unexpected(VpnError::state("userspace gateway received invalid tunnel addresses"));
}

}  // namespace mesh_vpn::service
