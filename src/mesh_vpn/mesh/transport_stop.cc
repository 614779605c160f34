/*
 * Shuts an engine's transport down in a fixed order: it logs totals and circuits while they can
 * still be read, cancels the token, withdraws the identity, ends the relay client's tasks, empties
 * its relays and last collects the engine's own tasks.
 */
#include "mesh_vpn/mesh/transport_stop.h"

#include <string>
#include <utility>

#include "common/log.h"
#include "common/rt/deadline.h"
#include "mesh_vpn/mesh/engine_tasks.h"
#include "mesh_vpn/mesh/relay_readiness.h"
#include "mesh_vpn/status.h"
#include "vantor_client_lib/network/network_manager.h"
#include "vantor_client_lib/network/peer_sessions/session_routes.h"

namespace mesh_vpn::mesh {
namespace {

constexpr std::string_view kStopTarget = "mesh_vpn::mesh";

// An absent value is logged as "none", so it cannot be mistaken for a measured 0.
std::string optional_micros(const std::optional<std::uint64_t>& micros) {
  return micros ? std::to_string(*micros) : std::string("none");
}

// The engine's own tasks: until they end or the shared deadline passes, then aborted and
// collected. Their results are dropped.
boost::asio::awaitable<void> end_engine_tasks(engine::MeshEngine& engine) {
  auto& tasks = engine.tasks();
  // Held until this coroutine ends, so a second stop waits for the first and then works on the
  // fresh set put in below.
  auto held = co_await tasks.stop_lock.acquire();
  std::unique_ptr<common::rt::TaskSet<void>> taken;
  {
    // The mutex covers the swap alone and is released before the waits below; the tasks are joined
    // through `taken`, which no other code can reach.
    std::lock_guard lock(tasks.mutex);
    taken = std::exchange(tasks.set, std::make_unique<common::rt::TaskSet<void>>(tasks.executor));
  }
  const auto& clock = engine.clock();
  auto deadline = clock->sleep_until(clock->now() + kEngineTaskGrace);
  auto ended = co_await common::rt::with_timer(taken->join_all(), std::move(deadline));
  if (!ended) {
    // The deadline came first. Aborting is followed by a second join, so the set is not destroyed
    // before its tasks have ended; this join has no time limit.
    taken->abort_all();
    co_await taken->join_all();
  }
  // Comes after the join, so no task of the taken set can write another count over this 0.
  engine.runtime()->set_relays(0);
  phase_summary::log_intervals(engine.baseline());
}

}  // namespace

boost::asio::awaitable<void> stop_transport(engine::MeshEngine& engine) {
  const auto totals = engine.runtime()->snapshot();
  common::log::info(kStopTarget, "VPN transport stopping",
                    {{"packets_sent", totals.packets_sent},
                     {"packets_received", totals.packets_received},
                     {"bytes_sent", totals.bytes_sent},
                     {"bytes_received", totals.bytes_received},
                     {"dropped_packets", totals.dropped_packets}});
  const auto& manager = engine.network_manager();
  for (const auto& circuit : manager->circuit_summaries()) {
    common::log::info(kStopTarget, "VPN circuit stopping",
                      {{"hops", circuit.hops},
                       {"emitted_blocks", circuit.emitted_blocks},
                       {"round_trip_micros", optional_micros(circuit.round_trip_micros)}});
  }
  engine.token().cancel();
  // From here on a late publish_relay_count writes 0, even while the manager still counts
  // connected relays.
  engine.relay()->mark_stopped();
  manager->unregister_identity(engine.registered_identity());
  co_await manager->shutdown_tasks();
  manager->relays->clear();
  vantor_client_lib::network::peer_sessions::first_hops_changed(*manager);
  co_await end_engine_tasks(engine);
}

}  // namespace mesh_vpn::mesh
