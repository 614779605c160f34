#include "mesh_vpn/service/attached.h"

#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "common/rt/select.h"
#include "mesh_vpn/admission/home_admission/lifecycle.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "mesh_vpn/home_runtime/workers.h"
#include "mesh_vpn/mesh/mesh.h"
#include "mesh_vpn/status.h"

namespace mesh_vpn::service::attached {

namespace asio = boost::asio;
namespace rt = common::rt;

namespace {

constexpr std::string_view kTarget = "mesh_vpn::service::attached";

// Collects the next worker to end within `wait`; false when the wait passed first or the set is
// empty.
asio::awaitable<std::optional<Workers::Joined>> next_within(Workers& workers, rt::Clock& clock,
                                                            rt::Clock::Duration wait, bool& elapsed) {
  auto raced = co_await rt::select_biased(workers.join_next(), clock.sleep_until(clock.now() + wait));
  if (raced.index() == 1) {
    elapsed = true;
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(raced));
}

// Runs a worker holding its function, whose captures (the state of a coroutine lambda) then last
// as long as the worker does, also past the run for one stuck beyond its abort.
asio::awaitable<WorkerResult> owned(Worker worker, rt::CancellationToken token) {
  co_return co_await worker(std::move(token));
}

asio::awaitable<WorkerResult> sharing_link(sharing::link::SharingLinkConfig config, rt::CancellationToken token,
                                           std::shared_ptr<status::VpnRuntimeState> runtime) {
  auto ended = co_await sharing::link::run_session(std::move(config), std::move(token), std::move(runtime));
  if (!ended) common::log::warn(kTarget, "Home sharing link failed", {{"error", ended.error().text()}});
  co_return ended;
}

asio::awaitable<WorkerResult> renewal_worker(RenewalWorker worker, rt::CancellationToken token,
                                             std::shared_ptr<const Acceptances> acceptances) {
  co_return co_await worker(std::move(token), std::move(acceptances));
}

}  // namespace

asio::awaitable<WorkerResult> supervise(Workers& workers, const rt::CancellationToken& run_token) {
  for (;;) {
    if (run_token.is_cancelled()) co_return WorkerResult{};
    auto joined = workers.try_join_next();
    if (!joined) {
      if (workers.empty()) co_return std::unexpected(VpnError::state("VPN workers disappeared"));
      (void)co_await rt::select_biased(run_token.cancelled(), workers.wait_ended());
      continue;
    }
    if (!*joined) co_return std::unexpected(VpnError::state("VPN worker failed: " + joined->error().text()));
    // A worker that ends as the run is stopped ended because of the stop.
    if (run_token.is_cancelled()) co_return WorkerResult{};
    if (**joined) co_return std::unexpected(VpnError::state("VPN worker stopped unexpectedly"));
    co_return std::unexpected(std::move((**joined).error()));
  }
}

asio::awaitable<void> stop_workers(Workers& workers, const rt::CancellationToken& workers_token, rt::Clock& clock) {
  workers_token.cancel();
  for (bool elapsed = false; !elapsed;) {
    auto joined = co_await next_within(workers, clock, kDrainWait, elapsed);
    if (!joined) {
      if (!elapsed) co_return;  // the set is empty
      break;
    }
    if (!*joined) common::log::warn(kTarget, "VPN worker shutdown failed", {{"error", joined->error().text()}});
  }
  workers.abort_all();
  // An aborted worker ends at its next wait; one stuck in a blocking call does not, and is left
  // to end on its own: what it holds of the run is shared, nothing of it dies with the run.
  for (bool elapsed = false; !elapsed;) {
    auto joined = co_await next_within(workers, clock, kDrainWait, elapsed);
    if (!joined) {
      if (!elapsed) co_return;
      break;
    }
    if (!*joined && joined->error().kind == rt::TaskFailure::Kind::Failed)
      common::log::warn(kTarget, "VPN worker abort failed", {{"error", joined->error().text()}});
  }
  common::log::warn(kTarget, "VPN worker did not stop after its abort",
                    {{"workers", std::to_string(workers.size())}});
}

asio::awaitable<WorkerResult> run(AttachedService service, rt::CancellationToken run_token,
                                  std::shared_ptr<status::VpnRuntimeState> runtime,
                                  std::shared_ptr<PacketDeviceHolder> device) {
  const config::AppConfig& config = *service.config;
  const bool gateway = config.mode == config::VpnMode::Gateway;
  auto stop_transport = [&service]() -> asio::awaitable<void> {
    if (service.stop_transport) {
      co_await service.stop_transport();
    } else if (service.engine) {
      co_await mesh::stop_transport(*service.engine);
    }
  };

  // The checks, before anything starts.
  std::string running_text;
  if (device) {
    if (service.context.home_client_authorization && !service.current_network_environment) {
      co_await stop_transport();
      co_return std::unexpected(VpnError::config("Home routes require the current OS network environment"));
    }
    running_text = gateway ? "VPN host running" : "Connected";
  } else if (gateway) {
    co_await stop_transport();
    co_return std::unexpected(VpnError::state("Only Home clients can run without a packet device"));
  } else {
    running_text = "On your home network. Home access isn't needed here, and file sharing stays on.";
  }

  auto clock = service.clock ? service.clock : rt::Clock::steady();
  const auto workers_token = run_token.child();
  Workers workers(co_await asio::this_coro::executor);
  const auto admission = service.context.gateway_admission;

  // The Home runtime attached to this run, reset however the run ends.
  home_runtime::HomeDirectoryReset home_guard;
  auto reset_home = [&home_guard] { home_guard.run_now(); };

  // The count of Home acceptances: the host loop of a Home client raises it, its renewal worker
  // follows it; a host has no use for it.
  auto acceptances = std::make_shared<Acceptances>(std::uint64_t{0});
  const auto authorization = service.context.home_client_authorization;

  // The set-up; its failure aborts what it started and stops the transport.
  auto set_up = [&]() -> WorkerResult {
    // The run's account binding, checked before the host loop admits anyone: the admission
    // decision reads the host's readiness from it.
    if (service.home_runtime && admission) {
      auto home_workers = home_runtime::verify_account_binding(service.home_runtime, admission, config);
      home_guard = home_runtime::HomeDirectoryReset(service.home_runtime);
      home_runtime::spawn_workers(std::move(home_workers), workers, workers_token);
    }
    HostLoop loop{.context = service.context,
                  .token = workers_token,
                  .runtime = runtime,
                  .mesh = service.mesh ? service.mesh : engine_mesh(service.engine),
                  .packet_device = device ? device->road : nullptr,
                  .mtu = config.mtu,
                  .decisions = service.decisions,
                  .acceptances = gateway ? nullptr : acceptances};
    workers.spawn(spawn_host_loop(std::move(loop), std::move(service.incoming)));
    if (admission) {
      if (!device) return std::unexpected(VpnError::state("VPN host service requires a packet device"));
      if (service.pairing) workers.spawn(owned(service.pairing, workers_token));
    }
    if (!gateway) {
      if (!config.gateway_identity) return std::unexpected(VpnError::config("client gateway identity is missing"));
      if (!authorization) return std::unexpected(VpnError::state("Home client authorization is unavailable"));
      if (service.renewal) workers.spawn(renewal_worker(service.renewal, workers_token, acceptances));
    }
    if (service.directory && service.home_runtime && admission) {
      workers.spawn(owned(service.directory, workers_token));
    }
    runtime->set_status_text(status::kRunning, running_text);
    for (auto& worker : service.workers) workers.spawn(owned(worker, workers_token));
    return {};
  };
  if (auto ready = set_up(); !ready) {
    co_await stop_workers(workers, workers_token, *clock);
    co_await stop_transport();
    reset_home();
    co_return ready;
  }

  // The member's sharing link runs beside the workers, under a token of its own.
  Workers link(co_await asio::this_coro::executor);
  const auto link_token = run_token.child();
  std::shared_ptr<sharing::link::LinkEndCell> link_end;
  if (service.sharing_link && !gateway) {
    if (!service.sharing_link->link_end) service.sharing_link->link_end = std::make_shared<sharing::link::LinkEndCell>();
    link_end = service.sharing_link->link_end;
    link.spawn(sharing_link(std::move(*service.sharing_link), link_token, runtime));
  }

  WorkerResult outcome = co_await supervise(workers, run_token);
  // The link learns how the session ended before it is stopped, and ends while the transport
  // still carries its last frames.
  if (link_end) sharing::link::record_link_end(*link_end, outcome);
  link_token.cancel();
  while (!link.empty()) (void)co_await link.join_next();
  // A Home client's authorization ends with the run: its revocation reaches whatever still
  // holds it, and no session is retired while one of them still holds a confirmation.
  if (authorization) authorization->revocation().cancel();
  co_await stop_workers(workers, workers_token, *clock);
  if (authorization) co_await authorization->revoke();

  // The Home sessions the device still carries, each forgotten once the device retired it; the
  // first failure leaves the rest as they are.
  std::optional<VpnError> retirement;
  if (admission && device) {
    co_await admission::home_admission::lifecycle::retire_all(*admission);
    auto leases = co_await admission::home_admission::lifecycle::retire_expired(*admission);
    for (auto& lease : leases) {
      WorkerResult retired(std::unexpected(VpnError::state("Packet device does not support Home retirement")));
      if (device->road) retired = co_await device->road->retire_home(lease);
      if (!retired) {
        retirement = std::move(retired.error());
        break;
      }
      co_await admission::home_admission::lifecycle::forget_retired(*admission, lease);
    }
  }
  std::optional<VpnError> shutdown;
  if (device && device->shutdown_home_forwarder) {
    WorkerResult shut = co_await device->shutdown_home_forwarder();
    if (!shut) shutdown = std::move(shut.error());
  }
  co_await stop_transport();
  reset_home();
  if (retirement) co_return std::unexpected(std::move(*retirement));
  if (shutdown) co_return std::unexpected(std::move(*shutdown));
  co_return outcome;
}

}  // namespace mesh_vpn::service::attached

namespace mesh_vpn::service::mesh_only {

boost::asio::awaitable<attached::WorkerResult> run(attached::AttachedService service,
                                                   common::rt::CancellationToken run_token,
                                                   std::shared_ptr<status::VpnRuntimeState> runtime) {
  co_return co_await attached::run(std::move(service), std::move(run_token), std::move(runtime), nullptr);
}

}  // namespace mesh_vpn::service::mesh_only
