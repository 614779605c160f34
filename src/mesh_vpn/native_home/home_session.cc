#include "mesh_vpn/native_home/home_session.h"

#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/rt/runtime.h"
#include "mesh_vpn/home_helper/tunnel.h"
#include "mesh_vpn/home_helper/windows.h"
#include "mesh_vpn/mesh/mesh.h"
#include "mesh_vpn/service/attached.h"
#include "mesh_vpn/service/home_client.h"
#include "mesh_vpn/service/outbound.h"
#include "mesh_vpn/service/renewal.h"
#include "mesh_vpn/service/start_mesh.h"
#include "mesh_vpn/status.h"

namespace mesh_vpn::native_home {

namespace asio = boost::asio;
using Result = common::Result<void, VpnError>;

asio::awaitable<Result> run_home_session(SessionArguments arguments, SessionServices services) {
  const std::string gateway = arguments.config->gateway_identity.value_or("");
  auto executor = co_await asio::this_coro::executor;
  auto relay_send = std::make_shared<mesh::RelaySend>();
  std::optional<service::home::ClientEngine> client;
  std::optional<service::home::ClientAdmission> admitted;
  std::optional<service::home::RequestSharing> sharing;
  if (arguments.sharing) {
    sharing = service::home::RequestSharing{
        .directory_revision = arguments.sharing->directory ? arguments.sharing->directory->highest_revision.load() : 0,
        .sharing_hidden = arguments.sharing->sharing_hidden && arguments.sharing->sharing_hidden->snapshot().first};
  }

  // The admission is the last step of the mesh start: its failure stops the transport there.
  service::MeshStart start{.config = arguments.config,
                           .seed_relays = arguments.seed_relays,
                           .run_token = arguments.token,
                           .runtime = arguments.status};
  start.home_session_step = [&](service::MeshSession& session) -> asio::awaitable<Result> {
    relay_send->attach(session.engine->network_manager());
    client = service::home::engine_client(session.engine, gateway, executor);
    service::home::ClientAdmissionInputs inputs{.config = arguments.config,
                                                .mesh = client->admission,
                                                .control = &session.lanes.control,
                                                .token = arguments.token,
                                                .status = arguments.status,
                                                .sharing = sharing,
                                                .clock = services.clock};
    auto admission = co_await service::home::admit_client(std::move(inputs));
    if (!admission) co_return std::unexpected(std::move(admission.error()));
    admitted = std::move(*admission);
    co_return Result{};
  };
  mesh::EngineServices engine_services{
      .runtime = services.runtime, .relay_configuration = services.relay_configuration, .direct_send = relay_send};
  auto session = co_await service::start_mesh(std::move(start), std::move(engine_services));
  if (!session) co_return std::unexpected(std::move(session.error()));

  // The attached run carries the Home routes the host granted.
  const HomeAdmissionAccepted& accepted = admitted->accepted;
  config::AppConfig granted = *arguments.config;
  granted.routes = accepted.routes;
  // Until the attached run holds them, a failure revokes the admission before the transport stops.
  auto stop = [&]() -> asio::awaitable<void> {
    service::ClientRun run{.authorization = admitted->authorization, .engine = session->engine};
    co_await service::stop_run(std::move(run));
  };
  auto config = config::ValidatedConfig::check(std::move(granted));
  if (!config) {
    co_await stop();
    co_return std::unexpected(std::move(config.error()));
  }
  client->admission->mark_connected();

  // Only a socket that the service's user alone can have put there, served by that user.
  auto helper = home_helper::windows::open_pipe(arguments.pipe_name, services.helper_uid);
  if (!helper) {
    co_await stop();
    co_return std::unexpected(VpnError::tun("Home helper is unavailable: " + helper.error().text()));
  }
  auto tunnel = std::make_shared<home_helper::HelperTunnel>(executor, std::move(*helper), admitted->authorization);
  auto device = std::make_shared<service::attached::PacketDeviceHolder>(
      service::attached::PacketDeviceHolder{.road = service::packet_device_road(tunnel)});

  // The run's acceptance count, which its host loop raises, comes with the worker's start.
  service::renewal::RenewalInputs renewal{
      .gateway_identity = gateway,
      .authorization = admitted->authorization,
      .session = {.session_id = accepted.session_id,
                  .mode = accepted.mode,
                  .strict_dns = accepted.dns_policy == HomeDnsPolicy::StrictHome,
                  .known_policy_generation = accepted.policy_generation},
      .sharing_hidden = arguments.sharing ? arguments.sharing->sharing_hidden : nullptr,
      .directory = arguments.sharing ? arguments.sharing->directory : nullptr,
      .mesh = client->renewal,
      .acceptances = nullptr,
      .token = {},
      .status = arguments.status,
      .clock = services.clock};
  service::attached::AttachedService attached{
      .config = *config,
      .context = {.gateway_identity = gateway,
                  .gateway_admission = nullptr,
                  .home_host = false,
                  .home_client_authorization = admitted->authorization.inner()},
      .engine = session->engine,
      .mesh = nullptr,
      .incoming = {.control = std::move(session->lanes.control), .default_lane = std::move(session->lanes.default_lane)},
      .decisions = {.mesh = nullptr,
                    .runtime = services.runtime,
                    .network_check = nullptr,
                    .readiness = nullptr,
                    .before_commit_checks = nullptr}};
  attached.renewal = [renewal = std::move(renewal)](common::rt::CancellationToken token,
                                                   std::shared_ptr<const service::attached::Acceptances> acceptances) {
    auto inputs = renewal;
    inputs.token = std::move(token);
    inputs.acceptances = std::move(acceptances);
    return service::renewal::run(std::move(inputs));
  };
  // The Home packet service starts now: the readmission counts the session as connected.
  arguments.connected_since->mark();
  co_return co_await service::attached::run(std::move(attached), arguments.token, arguments.status, device);
}

SessionRunner home_session(SessionServices services) {
  return [services = std::move(services)](SessionArguments arguments) {
    return run_home_session(std::move(arguments), services);
  };
}

}  // namespace mesh_vpn::native_home
