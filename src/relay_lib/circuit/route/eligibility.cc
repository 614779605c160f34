#include "relay_lib/circuit/route/eligibility.h"

#include <algorithm>
#include <array>
#include <shared_mutex>

#include "common/result.h"
#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/circuit/manager.h"

namespace relay_lib::circuit {

std::string_view route::name(RouteIneligibility cause) {
  static constexpr std::string_view kNames[] = {"MissingCircuit",          "Draining",
                                                "MissingRelayHop",         "OwnerMismatch",
                                                "TargetAttachmentMismatch", "MissingRelayDifficultyPolicy",
                                                "OwnerUnverified",         "HealthUnusable"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(route::RouteIneligibility::HealthUnusable) + 1);
  return kNames[static_cast<std::size_t>(cause)];
}

std::optional<route::RouteIneligibility> structural_ineligibility(const CircuitManager& manager,
    const CircuitRecord& circuit, std::string_view source, std::span<const std::string> target_relays) {
  using enum route::RouteIneligibility;
  if (circuit.draining) return Draining;
  if (circuit.path.size() < 2) return MissingRelayHop;
  if (circuit.path[0].identity != source) return OwnerMismatch;
  if (target_relays.empty() || std::ranges::find(target_relays, circuit.path.back().identity) == target_relays.end())
    return TargetAttachmentMismatch;
  if (!manager.relay_difficulty_policies->contains(std::string_view(circuit.path[1].identity)))
    return MissingRelayDifficultyPolicy;
  return std::nullopt;
}

std::optional<route::RouteIneligibility> route_ineligibility(const CircuitManager& manager,
    const CircuitRecord& circuit, std::string_view source, std::string_view target,
    std::span<const std::string> target_relays) {
  if (auto cause = structural_ineligibility(manager, circuit, source, target_relays)) return cause;
  if (!circuit.verified_identities || !circuit.verified_identities->contains(source))
    return route::RouteIneligibility::OwnerUnverified;
  bool unusable = false;
  manager.health->with(std::string_view(circuit.id), [&](const CircuitHealth& h) {
    unusable = h.retry_at.has_value() || h.rerouted_targets.contains(target);
  });
  if (unusable) return route::RouteIneligibility::HealthUnusable;
  return std::nullopt;
}

std::optional<route::RouteIneligibility> stored_route_ineligibility(const CircuitManager& manager, std::string_view id,
                                                                    std::string_view source, std::string_view target,
                                                                    std::span<const std::string> target_relays) {
  using enum route::RouteIneligibility;
  // What the checks read of the record, taken under its shard's lock; the other tables are asked
  // after it is let go. The first relay's text is copied in place when it has an identity's length.
  std::optional<route::RouteIneligibility> structural;
  std::array<char, 64> first_relay_chars{};
  std::string first_relay_text;
  std::string_view first_relay;
  std::shared_ptr<common::ShardedSet<std::string>> verified;
  const bool present = manager.circuits->with(id, [&](const CircuitRecord& circuit) {
    if (circuit.draining) structural = Draining;
    else if (circuit.path.size() < 2) structural = MissingRelayHop;
    else if (circuit.path[0].identity != source) structural = OwnerMismatch;
    else if (target_relays.empty() ||
             std::ranges::find(target_relays, circuit.path.back().identity) == target_relays.end())
      structural = TargetAttachmentMismatch;
    if (structural) return;
    const std::string& relay = circuit.path[1].identity;
    if (relay.size() <= first_relay_chars.size()) {
      std::ranges::copy(relay, first_relay_chars.begin());
      first_relay = std::string_view(first_relay_chars.data(), relay.size());
    } else {
      first_relay_text = relay;
      first_relay = first_relay_text;
    }
    verified = circuit.verified_identities;
  });
  if (!present) return MissingCircuit;
  if (structural) return structural;
  if (!manager.relay_difficulty_policies->contains(first_relay)) return MissingRelayDifficultyPolicy;
  if (!verified || !verified->contains(source)) return OwnerUnverified;
  bool unusable = false;
  manager.health->with(id, [&](const CircuitHealth& h) {
    unusable = h.retry_at.has_value() || h.rerouted_targets.contains(target);
  });
  if (unusable) return HealthUnusable;
  return std::nullopt;
}

common::Result<std::vector<std::string>, std::string> target_relays(const CircuitTable& table, std::string_view target) {
  std::vector<std::string> relays;
  target_relays_into(table, target, relays);
  return relays;
}

void target_relays_into(const CircuitTable& table, std::string_view target, std::vector<std::string>& out) {
  // Written over the texts already in `out`, so a caller that asks again and again keeps their room.
  std::size_t count = 0;
  std::shared_lock lock(table.topology_graph->lock);
  const RouteGraph& graph = table.topology_graph->graph;
  if (const auto* links = graph.links_of(target)) {
    for (const auto& link : *links) {
      const RoutingEntry* node = graph.node(link.peer);
      if (!node || node->node_kind != 1 || !graph.has_usable_address(link.peer)) continue;
      if (count < out.size()) out[count].assign(link.peer);
      else out.emplace_back(link.peer);
      ++count;
    }
  }
  lock.unlock();
  out.resize(count);
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace relay_lib::circuit
