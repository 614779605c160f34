#include "relay_lib/circuit/route/preparation.h"

#include <algorithm>
#include <chrono>

#include "common/result.h"
#include "relay_lib/circuit/hop_layers.h"
#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/route/candidate.h"
#include "relay_lib/circuit/route/eligibility.h"
#include "relay_lib/circuit/route/lease.h"
#include "relay_lib/circuit/route/selection.h"
#include "relay_lib/circuit/target_identity.h"
#include "relay_lib/pow/controller.h"
#include "relay_lib/short_id.h"

namespace relay_lib::circuit {

namespace route {

bool matches_path(const CircuitPlan& outer, std::span<const dht::routing::RoutingEntry> path, std::string_view target) {
  if (outer.nodes.size() != path.size() + 1) return false;
  for (std::size_t i = 0; i < path.size(); ++i)
    if (outer.nodes[i] != path[i].identity) return false;
  return outer.nodes.back() == target;
}

}  // namespace route

namespace {

namespace asymmetric = crypto::asymmetric;
namespace block_record = schema::block_record;

// Whether the target's text already is the canonical text of its key.
common::Result<bool, std::string> check_target(std::string_view target) {
  auto parsed = parse_target_identity(target);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return parsed->canonical;
}

}  // namespace

common::Result<void, std::string> check_terminal(const CircuitManager& manager, std::string_view id,
                                                                std::span<const std::string> target_relays) {
  auto path = manager.circuit_path(id);
  if (!path) return std::unexpected("Circuit " + std::string(id) + " is no longer active");
  if (path->empty()) return std::unexpected("Circuit " + std::string(id) + " has no terminal relay");
  if (std::ranges::find(target_relays, path->back().identity) == target_relays.end())
    return std::unexpected("Circuit " + std::string(id) + " does not terminate at a relay attached to the target");
  return {};
}

common::Result<route::PreparedRoute, std::string> prepare_route(CircuitManager& manager,
    std::string_view target, std::vector<std::uint8_t> payload, const pow::difficulty::Difficulty& difficulty,
    const std::shared_ptr<const crypto::asymmetric::LocalSigningKey>& signing_key, std::optional<std::string_view> circuit) {
  if (auto valid = difficulty.validate(); !valid) return std::unexpected(std::move(valid.error()));
  const std::string local = asymmetric::encode_identity(signing_key->identity());
  // A target of another length than an identity text is checked at once; one of the same length
  // may be known already from the lease's outer route.
  std::optional<bool> canonical;
  if (target.size() != local.size()) {
    auto checked = check_target(target);
    if (!checked) return std::unexpected(std::move(checked.error()));
    canonical = *checked;
  }
  const RouteKey key = route::route_key(local, target);
  auto relays = target_relays(manager, target);
  std::optional<std::string> terminal_failure;
  std::optional<RouteLease> cached;
  if (relays && !relays->empty()) {
    if (circuit) {
      if (auto ok = check_terminal(manager, *circuit, *relays); !ok) terminal_failure = std::move(ok.error());
    }
    if (!terminal_failure) cached = manager.route_leases->get(key);
  }
  if (!canonical) {
    const route::PreparedOuterRoute* outer = cached ? cached->preparation->get() : nullptr;
    if (outer && *outer && (*outer)->request && (*outer)->nodes.back() == target) {
      canonical = true;
    } else {
      auto checked = check_target(target);
      if (!checked) return std::unexpected(std::move(checked.error()));
      canonical = *checked;
    }
  }
  if (!relays) return std::unexpected(std::move(relays.error()));
  if (relays->empty())
    return std::unexpected("No authenticated relay attachment is known for target " + std::string(relay_lib::short_id(target)));
  if (terminal_failure) return std::unexpected(std::move(*terminal_failure));

  RouteLease lease;
  if (!circuit) {
    route::RouteRequest request{.source = local, .target = target, .target_relays = *relays,
                                .payload_bytes = payload.size(), .difficulty = difficulty};
    auto selected = select_route(manager, request, cached);
    if (!selected)
      return std::unexpected("No authenticated circuit is available for target " + std::string(relay_lib::short_id(target)) +
                             ": " + selected.error());
    lease = std::move(*selected);
  } else if (cached && cached->circuit_id == *circuit) {
    lease = std::move(*cached);
  } else {
    lease = RouteLease{.circuit_id = std::string(*circuit),
                       .topology_generation = manager.topology_generation->load(),
                       .quality_generation = manager.quality_generation.load()};
  }

  const std::string& id = lease.circuit_id;
  std::optional<Path> path;
  manager.circuits->with(std::string_view(id), [&](const CircuitRecord& r) {
    if (!r.draining) path = r.path;
  });
  if (!path) return std::unexpected("Circuit " + id + " disappeared during route build");
  if (path->empty() || (*path)[0].identity != local)
    return std::unexpected(std::string("Circuit owner does not match the signing identity"));
  if (path->size() < 2 || (*path)[1].node_kind != dht::routing::kRelay)
    return std::unexpected("Circuit " + id + " has no relay first hop");
  std::string first_hop = (*path)[1].identity;
  auto policy = identity_difficulty::difficulty_for(manager, first_hop, local);
  if (!policy) return std::unexpected("Circuit " + id + " first hop has no authenticated difficulty policy");
  const auto required = pow::controller::DifficultyController::target_for(difficulty, policy->difficulty,
                                                                           policy->work_quantum, payload.size());

  // Built once per lease; a failure stays in the slot too.
  const route::PreparedOuterRoute& outer = lease.preparation->get_or_init([&] {
    std::vector<std::string> others;
    others.reserve(path->size());
    for (std::size_t i = 1; i < path->size(); ++i) others.push_back((*path)[i].identity);
    others.emplace_back(target);
    return plan_hops((*path)[0].identity, others, *canonical);
  });
  if (!outer) return std::unexpected(outer.error());
  if (!route::matches_path(*outer, *path, target))
    return std::unexpected(std::string("Prepared circuit route does not match the active path"));

  // A routed block carries its payload as the data, under 32 zero bytes as the previous hash.
  auto record = block_record::new_circuit_record(0, block_record::Bytes(32, 0), required, {}, std::move(payload), local);
  const auto digest = block_record::circuit_block_digest(record);
  auto layers = build_hop_layers(*outer, digest, *signing_key);
  if (!layers) return std::unexpected(std::move(layers.error()));
  if (layers->size() != 1 || layers->front().empty())
    return std::unexpected(std::string("Circuit builder produced an invalid outer route"));
  record.route = std::move(*layers);
  manager.circuits->with_mut(std::string_view(id), [&](CircuitRecord& r) { r.difficulty = required; });
  return route::PreparedRoute{.block = std::move(record), .circuit_id = id, .first_hop = std::move(first_hop)};
}

}  // namespace relay_lib::circuit
