#include "mesh_vpn/service/start.h"

#include <utility>

#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "common/rt/runtime.h"
#include "common/rt/select.h"
#include "mesh_vpn/admission/home_admission/decide.h"
#include "mesh_vpn/home_runtime/admission_readiness.h"
#include "mesh_vpn/home_runtime/device_pairing/device_pairing.h"
#include "mesh_vpn/home_runtime/directory/task.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "mesh_vpn/native_home/home_session.h"
#include "mesh_vpn/mesh/home_send.h"
#include "mesh_vpn/mesh/mesh.h"
#include "mesh_vpn/pairing/host_task.h"
#include "mesh_vpn/service/forwarding.h"
#include "mesh_vpn/service/start_mesh.h"
#include "mesh_vpn/status.h"

namespace mesh_vpn::service {

namespace asio = boost::asio;
using Result = common::Result<void, VpnError>;
using Resolvers = std::vector<common::ip_network::IpAddress>;

namespace {

// The host reporting worker of a run; a reporting loop that ends (a change channel it follows
// went) leaves the run without reports, logged, and the worker waits for the run's end.
asio::awaitable<attached::WorkerResult> report(mesh::host_reporting::HostReportingClient client,
                                               std::shared_ptr<admission::AdmissionState> admission,
                                               std::shared_ptr<status::VpnRuntimeState> status,
                                               common::rt::CancellationToken token) {
  auto ended = co_await mesh::host_reporting::run(std::move(client), std::move(admission), token, std::move(status));
  if (!ended) common::log::error("mesh_vpn::service", "Ostrevane host reporting ended", {{"error", ended.error().text()}});
  co_await token.cancelled();
  co_return attached::WorkerResult{};
}

attached::Worker reporting_worker(mesh::host_reporting::HostReportingClient client,
                                  std::shared_ptr<admission::AdmissionState> admission,
                                  std::shared_ptr<status::VpnRuntimeState> status) {
  return [client = std::move(client), admission = std::move(admission),
          status = std::move(status)](common::rt::CancellationToken token) {
    return report(client, admission, status, std::move(token));
  };
}

}  // namespace

std::optional<config::HostHomePolicy> home_policy(const config::AppConfig& config) { return config.home_host; }

asio::awaitable<Result> start(controller::RunInputs inputs, StartSources sources) {
  if (inputs.config->mode != config::VpnMode::Gateway) {
    // A Home client's run is the native Home client's: its sessions one after another, with
    // readmission after a curable end.
    native_home::SessionRunner session = sources.home_session;
    if (!session) {
      auto relay_configuration = sources.relay_configuration();
      if (!relay_configuration) co_return std::unexpected(std::move(relay_configuration.error()));
      session = native_home::home_session(
          {.runtime = inputs.runtime, .relay_configuration = std::move(*relay_configuration), .helper_uid = geteuid()});
    }
    native_home::RunInputs client{
        .config = inputs.config, .token = inputs.token, .status = inputs.status, .sharing = std::nullopt, .clock = nullptr};
    co_return co_await native_home::run(std::move(client), sources.seed_relays, std::move(session));
  }
  if (!inputs.home_runtime) co_return std::unexpected(VpnError::state("Home host runtime is not configured"));
  inputs.status->set_status_text(status::kStarting, "Loading relay configuration");
  auto seeds = sources.seed_relays();
  if (!seeds) co_return std::unexpected(std::move(seeds.error()));
  auto relay_configuration = sources.relay_configuration();
  if (!relay_configuration) co_return std::unexpected(std::move(relay_configuration.error()));
  // The run's binding of the configuration: the allow list is the device registry's approved
  // devices, Home internet follows the host access mode.
  auto bound = home_runtime::run_configuration(*inputs.home_runtime, *inputs.config);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  auto checked = config::ValidatedConfig::check(std::move(*bound));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const config::ValidatedConfig config = std::move(*checked);
  auto policy = home_policy(*config);
  if (!policy) co_return std::unexpected(VpnError::config("Home network is not configured"));
  // A Home host admits with the Home runtime's access password, and pairs devices with the Home
  // runtime's pairing host.
  auto admission = admission::AdmissionState::create({.config = *config,
                                                      .classic_gateway = false,
                                                      .pairing = inputs.home_runtime->pairing,
                                                      .password = inputs.home_runtime->access_password});

  // The preflight races the run's stop, the stop looked at first: a stop while it waits ends the
  // run before anything started.
  Resolvers found;
  if (inputs.token.is_cancelled()) co_return Result{};
  if (sources.preflight) {
    auto raced = co_await common::rt::select_biased(inputs.token.cancelled(),
                                                    sources.preflight(*policy, admission, inputs.status));
    if (raced.index() == 0 || inputs.token.is_cancelled()) co_return Result{};
    auto resolvers = std::move(std::get<1>(raced));
    if (!resolvers) co_return std::unexpected(std::move(resolvers.error()));
    found = std::move(*resolvers);
  }
  Resolvers resolvers = config->dns_servers.empty() ? std::move(found) : config->dns_servers;

  // (Named first: g++ 12 destroys a braced temporary argument of a co_await twice.)
  MeshStart mesh_start{.config = config,
                       .seed_relays = std::move(*seeds),
                       .run_token = inputs.token,
                       .runtime = inputs.status,
                       .admission = admission};
  // The host's answers go out through the relay client's live send, once its manager exists.
  auto relay_send = std::make_shared<mesh::RelaySend>();
  mesh::EngineServices services{
      .runtime = inputs.runtime, .relay_configuration = *relay_configuration, .direct_send = relay_send};
  auto session = co_await start_mesh(std::move(mesh_start), std::move(services));
  if (!session) co_return std::unexpected(std::move(session.error()));
  if (auto tunnel = co_await check_host_tunnel(*session); !tunnel) co_return std::unexpected(std::move(tunnel.error()));
  relay_send->attach(session->engine->network_manager());

  attached::AttachedService service{
      .config = config,
      .context = {.gateway_identity = config->gateway_identity, .gateway_admission = session->admission, .home_host = true},
      .engine = session->engine,
      .mesh = nullptr,
      .incoming = {.control = std::move(session->lanes.control),
                   .default_lane = std::move(session->lanes.default_lane),
                   .turns = session->lanes.turns},
      .home_runtime = inputs.home_runtime,
      .decisions = {.mesh = nullptr,
                    .runtime = inputs.runtime,
                    .network_check = nullptr,
                    .readiness = [home = inputs.home_runtime] { return home_runtime::admission_readiness(*home); },
                    .before_commit_checks = nullptr}};
  const auto interfaces = sources.interfaces;
  if (sources.interfaces && inputs.runtime) {
    service.decisions.network_check =
        admission::home_admission::inventory_network_check(*inputs.runtime, std::move(sources.interfaces));
  }
  // The pairing host task runs beside the host loop, on the pairing host the admission holds.
  if (session->admission && session->admission->pairing) {
    service.pairing = [host = session->admission->pairing](common::rt::CancellationToken token) {
      return pairing::host::run(host, std::move(token));
    };
  }
  // A linked Home host pairs devices with its own identity, the one the run loaded.
  if (config->ostrevane) {
    service.device_pairing = std::make_shared<const home_runtime::device_pairing::DevicePairingService>(
        home_runtime::device_pairing::DevicePairingService::create(*config->ostrevane, *inputs.home_runtime,
                                                                   session->identity));
  }
  // The Home directory task takes the engine's directory and file-transfer lanes; it starts with
  // the run's other workers, once (the lanes move into it then).
  if (session->admission && inputs.home_runtime->device_registry && inputs.home_runtime->file_sharing) {
    struct Lanes {
      common::rt::Receiver<mesh::engine::MeshIncomingMessage> directory;
      common::rt::Receiver<mesh::engine::FileTransferDelivery> file_transfer;
    };
    auto lanes = std::make_shared<Lanes>(
        Lanes{std::move(session->lanes.home_directory), std::move(session->lanes.file_transfer)});
    home_runtime::directory::HomeDeviceSend send =
        [engine = session->engine](std::vector<std::uint8_t> payload, std::string target,
                                   admission::home_authorization::HomeAuthorization authorization) {
          return mesh::send_to_home_device(std::move(payload), *engine, std::move(target), std::move(authorization));
        };
    service.directory = [lanes, send, engine = session->engine, admission = session->admission,
                         home = inputs.home_runtime, status = inputs.status](common::rt::CancellationToken token) {
      home_runtime::directory::DirectoryInputs directory{.registry = home->device_registry,
                                                         .file_sharing = home->file_sharing,
                                                         .admission = admission,
                                                         .endpoints = engine,
                                                         .send = send,
                                                         .directory_lane = std::move(lanes->directory),
                                                         .file_transfer_lane = std::move(lanes->file_transfer),
                                                         .status = status};
      return home_runtime::directory::run(std::move(directory), std::move(token));
    };
  }
  // A linked Home host reports to the product website for the run; the website's answer is the
  // host access policy that lets its paired devices in.
  if (config->ostrevane && session->admission) {
    service.workers.push_back(reporting_worker(mesh::host_reporting::client_of(*inputs.home_runtime, *config->ostrevane),
                                               session->admission, inputs.status));
  }
  // (The executor first: g++ 12 mishandles a co_await inside an aggregate's initializer.)
  auto executor = co_await asio::this_coro::executor;
  forwarding::ForwardingStart forwarding{.service = std::move(service),
                                         .dns_servers = std::move(resolvers),
                                         .admission = session->admission,
                                         .token = inputs.token,
                                         .status = inputs.status,
                                         .executor = std::move(executor),
                                         .runtime = inputs.runtime,
                                         .interfaces = interfaces};
  co_return co_await forwarding::start(std::move(forwarding));
}

}  // namespace mesh_vpn::service
