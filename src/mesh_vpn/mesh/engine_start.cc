#include "mesh_vpn/mesh/engine_start.h"

#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "common/rt/deadline.h"
#include "mesh_vpn/mesh/engine_events.h"
#include "mesh_vpn/mesh/evidence.h"
#include "mesh_vpn/mesh/network_change.h"
#include "mesh_vpn/mesh/relay_attachment.h"
#include "mesh_vpn/mesh/relay_configuration.h"
#include "mesh_vpn/mesh/relay_diagnostics.h"
#include "mesh_vpn/mesh/relay_readiness.h"
#include "mesh_vpn/mesh/timing.h"
#include "mesh_vpn/mesh/transport_stop.h"
#include "mesh_vpn/status.h"
#include "vantor_client_lib/network/network_manager.h"
#include "vantor_client_lib/network/pool/pool.h"

namespace mesh_vpn::mesh {
namespace {

namespace network = vantor_client_lib::network;
using Result = common::Result<StartedEngine, VpnError>;
constexpr std::string_view kStartTarget = "mesh_vpn::mesh";

}  // namespace

boost::asio::awaitable<Result> start_engine(EngineInputs in, EngineServices services) {
  if (in.seed_relays.empty()) {
    co_return std::unexpected(VpnError::config("VPN requires at least one configured seed relay"));
  }
  in.runtime->set_seed_relay_count(in.seed_relays.size());
  const auto started_at = services.clock->now();

  auto loaded = relay_configuration::load_network_config(in.seed_relays, services.relay_configuration);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto resolution = timing::HeldResolution::request(services.timer_resolution ? services.timer_resolution
                                                                               : timing::system_resolution());
  if (!resolution) co_return std::unexpected(std::move(resolution.error()));

  // The client's own byte rate is the configured capacity; the relay client paces by no
  // bandwidth section of its own.
  auto settings = **loaded;
  const std::uint64_t client_max_bytes_per_second = settings.bandwidth.capacity_bytes_per_second;
  settings.scaling.target_bps = static_cast<double>(client_max_bytes_per_second);
  settings.bandwidth.enabled = false;
  auto relay_config = std::make_shared<const relay_lib::config::NetworkConfig>(std::move(settings));

  auto lanes = engine::MeshEngine::new_lanes();
  auto handle = std::make_shared<RelayClientHandle>();
  auto diagnostics = std::make_shared<RelayDiagnostics>();
  auto events = std::make_shared<engine::MeshEngineEvents>(in.runtime, handle, diagnostics);

  // The pool dials through the attachment policy: off the tunnel routes, and one relay only
  // until the run's mesh session has settled.
  auto attachment = std::make_shared<engine::RelayAttachmentPolicy>(engine::RelayAttachmentPolicy::Parts{
      .tunnel_routes = std::move(in.client_routes),
      .runtime = in.runtime,
      .readiness = handle,
      .quic = relay_config->quic,
      .resolver = services.resolver,
      .clock = services.relay_clock,
  });

  const std::uint64_t seed_count = in.seed_relays.size();
  network::NetworkManagerConfig manager_config{
      .listed_relays = std::move(in.seed_relays),
      .scheduler_period = common::Duration::from_secs(1),
      .retry_base_delay = common::Duration::from_secs(2),
      .retry_cap_listed_path = common::Duration::from_secs(30),
      .retry_cap_path = common::Duration::from_secs(30),
      .retry_cap_relay = common::Duration::from_secs(30),
      .retry_grace_failures = 2,
      .retry_max_exponent = 16,
      .relay_config = relay_config,
      .target_relays = seed_count,
      .underlay_hook = attachment,
      .profile = vantor_client_lib::EngineProfile::LiveOnly,
  };
  // The identity's pacing budgets are the network manager's own: the relays' assignments pace it.
  network::NetworkManagerServices manager_services{.tasks = network::pool::manager_tasks(),
                                                   .clock = services.relay_clock,
                                                   .resolver = services.resolver};
  auto manager = network::NetworkManager::create(std::move(manager_config), *services.runtime, std::move(manager_services));
  manager->set_hop_range(1, 1);
  handle->attach(manager);
  std::string identity = manager->register_identity(in.identity, events);
  auto sink = std::make_shared<engine::MeshIncomingSink>(std::move(lanes.senders), in.runtime);
  if (!manager->set_live_sink(identity, std::move(sink), in.access_policy)) {
    co_return std::unexpected(VpnError::state("VPN identity is not registered with the network engine"));
  }
  manager->start_scheduler();
  manager->announce_identity(identity);

  auto admission_evidence = std::make_shared<evidence::AdmissionEvidence>(identity, manager->circuits);
  auto engine = std::make_shared<engine::MeshEngine>(engine::MeshEngine::Parts{
      .registered_identity = std::move(identity),
      .baseline = phase_summary::Baseline::take(),
      .manager = manager,
      .events = events,
      .relay = handle,
      .peer_filter = lanes.receivers.peer_filter,
      .runtime = in.runtime,
      .clock = services.clock,
      .resolution = std::make_unique<timing::HeldResolution>(std::move(*resolution)),
      .direct_send = services.direct_send,
      .evidence = admission_evidence,
      .history = std::make_shared<evidence::AdmissionHistory>(),
  });
  engine->spawn(evidence::run(admission_evidence, services.relay_clock, engine->token()));
  std::weak_ptr<network::NetworkManager> watched = manager;
  engine->spawn(watch_network_changes(watched, handle, services.relay_clock, engine->token()));

  auto deadline = services.clock->sleep_until(services.clock->now() + kRelayReadinessLimit);
  auto ready = co_await common::rt::with_timer(wait_for_relay(manager, handle, in.run_token), std::move(deadline));
  if (!ready) {
    const std::string attempts = diagnostics->summary();
    co_await stop_transport(*engine);
    auto error = VpnError::relay_readiness_timeout(fmt::format("no relay became ready within {} seconds: {}; startup timer: {}",
                                                               kRelayReadinessLimit.count(), attempts,
                                                               "deadline has elapsed"));
    common::log::warn(kStartTarget, "VPN relay readiness deadline elapsed", {{"error", error.text()}});
    co_return std::unexpected(std::move(error));
  }
  if (!*ready) {
    co_await stop_transport(*engine);
    co_return std::unexpected(std::move(ready->error()));
  }
  // The relay may have connected before the wait began, ahead of the event that publishes the
  // count: the status shows it from the moment the start returns.
  publish_relay_count(*in.runtime, *handle);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(services.clock->now() - started_at);
  common::log::info(kStartTarget, "first relay ready",
                    {{"elapsed_ms", elapsed.count()},
                     {"connected_relays", manager->connected_relay_count()},
                     {"client_max_bytes_per_second", client_max_bytes_per_second}});
  co_return StartedEngine{.engine = std::move(engine), .lanes = std::move(lanes.receivers)};
}

}  // namespace mesh_vpn::mesh
