#include <shared_mutex>

#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/storage.h"

namespace relay_lib::circuit {

std::optional<std::string> CircuitManager::plan_circuit_to_relay(std::string_view source, std::string_view relay) {
  // Held through the insertion: the path is registered as the graph showed it.
  std::shared_lock topology(topology_graph->lock);
  RouteGraph::NameSet first_relays;
  relay_difficulty_policies->for_each(
      [&](const std::string& name, const identity_difficulty::RelayDifficultyPolicy&) { first_relays.insert(name); });
  auto hops = propose_relay_path(topology_graph->graph, source, relay, first_relays, nullptr, {});
  if (!hops) return std::nullopt;
  return CircuitStorage::insert_circuit(*this, std::move(*hops), InsertMode::ReuseOrAdd);
}

}  // namespace relay_lib::circuit
