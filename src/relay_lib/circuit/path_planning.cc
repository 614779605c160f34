#include <shared_mutex>

#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/storage.h"

namespace relay_lib::circuit {

std::optional<std::string> CircuitManager::plan_circuit_to_relay(std::string_view source, std::string_view relay) {
  const std::uint64_t min_capacity = config::saturating_u64(config_->routing.min_required_bps);
  const auto [hop_min, hop_max] = hop_range();
  // Held through the insertion: the path is registered as the graph showed it.
  std::shared_lock topology(topology_graph->lock);
  const RouteGraph& graph = topology_graph->graph;
  RouteGraph::NameSet first_relays;
  relay_difficulty_policies->for_each(
      [&](const std::string& name, const identity_difficulty::RelayDifficultyPolicy&) { first_relays.insert(name); });
  auto names = graph.find_path(source, relay, min_capacity, hop_max, &first_relays, nullptr);
  if (!names || names->size() - 1 < hop_min) return std::nullopt;
  Path hops;
  hops.reserve(names->size());
  for (const auto& name : *names) {
    const RoutingEntry* entry = graph.node(name);
    if (!entry) return std::nullopt;
    hops.push_back(*entry);
  }
  if (hops.size() < 2 || !relay_difficulty_policies->contains(std::string_view(hops[1].identity))) return std::nullopt;
  return CircuitStorage::insert_circuit(*this, std::move(hops), InsertMode::ReuseOrAdd);
}

}  // namespace relay_lib::circuit
