#include "relay_lib/circuit/route/topology.h"

#include <algorithm>
#include <shared_mutex>

#include "common/result.h"
#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/route/candidate.h"
#include "relay_lib/circuit/route/eligibility.h"
#include "relay_lib/circuit/route/lease.h"
#include "relay_lib/circuit/route/preparation.h"
#include "relay_lib/circuit/route/selection.h"
#include "relay_lib/crypto/asymmetric/kept_identity.h"
#include "relay_lib/pow/controller.h"

namespace relay_lib::circuit {

namespace {
// A kept route's lease is stamped again at most this often: far inside its idle span.
constexpr common::Duration kLeaseTouchInterval = common::Duration::from_secs(1);
}  // namespace

pow::difficulty::Difficulty route::difficulty_for_size(const CheckedCircuitRoute& route, std::uint64_t bytes) {
  const auto compute = [&] {
    return pow::controller::DifficultyController::target_for(route.difficulty, route.policy, route.work_quantum, bytes);
  };
  const auto& cached = route.difficulty_cache->get_or_init([&] { return std::pair(bytes, compute()); });
  if (cached.first == bytes) return cached.second;
  return compute();
}

pow::difficulty::Difficulty route::difficulty_for_size(const RouteCheck& route, std::uint64_t bytes) {
  return pow::controller::DifficultyController::target_for(route.difficulty, route.policy, route.work_quantum, bytes);
}

namespace {

// Whether the text reads as a key, in the lenient reading: the thread's last text read as a key
// is not decoded again, and a sender names the same target packet after packet.
common::Result<void, std::string> check_target_key(std::string_view target) {
  if (crypto::asymmetric::kept_verifying_key(target)) return {};
  // Only a refusal is read again, for its reason.
  auto key = crypto::asymmetric::parse_verifying_key(target);
  if (!key) return std::unexpected(std::move(key.error()));
  return {};
}

// Route selection's lease for the signing identity toward the target, with the route's key.
common::Result<RouteLease, std::string> selected_lease(CircuitManager& manager, std::string_view target,
                                                       std::uint64_t payload_bytes,
                                                       const pow::difficulty::Difficulty& difficulty,
                                                       std::string_view local, const std::vector<std::string>& relays,
                                                       RouteKey& key) {
  key = route::route_key(local, target);
  auto cached = manager.route_leases->get(key);
  route::RouteRequest request{.source = local, .target = target, .target_relays = relays,
                              .payload_bytes = payload_bytes, .difficulty = difficulty};
  return select_route(manager, request, std::move(cached));
}

// A sender asks for the same target's relays packet after packet: this thread's list is written
// over, not made again. Only the caller reads it, and nothing below selects again.
[[gnu::noinline]] std::vector<std::string>& this_thread_relays() {
  thread_local std::vector<std::string> relays;
  return relays;
}

}  // namespace

common::Result<std::string, std::string> circuit_for_target(CircuitManager& manager,
    std::string_view target, std::uint64_t payload_bytes, const pow::difficulty::Difficulty& difficulty,
    const std::shared_ptr<const crypto::asymmetric::LocalSigningKey>& signing_key, std::optional<std::string_view> circuit) {
  if (auto key = check_target_key(target); !key) return std::unexpected(std::move(key.error()));
  return select_circuit(manager, target, payload_bytes, difficulty, signing_key, circuit);
}

common::Result<std::string, std::string> select_circuit(CircuitManager& manager,
    std::string_view target, std::uint64_t payload_bytes, const pow::difficulty::Difficulty& difficulty,
    const std::shared_ptr<const crypto::asymmetric::LocalSigningKey>& signing_key, std::optional<std::string_view> circuit) {
  if (auto valid = difficulty.validate(); !valid) return std::unexpected(std::move(valid.error()));
  const crypto::asymmetric::IdentityText local_text(signing_key->identity());
  std::vector<std::string>& relays = this_thread_relays();
  target_relays_into(manager, target, relays);
  if (relays.empty()) return std::unexpected(std::string("No authenticated target attachment"));
  if (circuit) {
    if (auto ok = check_terminal(manager, *circuit, relays); !ok) return std::unexpected(std::move(ok.error()));
    return std::string(*circuit);
  }
  RouteKey key;
  auto lease = selected_lease(manager, target, payload_bytes, difficulty, local_text.view(), relays, key);
  if (!lease) return std::unexpected(std::move(lease.error()));
  return std::move(lease->circuit_id);
}

std::optional<std::string> kept_circuit(CircuitManager& manager, route::KeptRoute& kept) {
  if (!kept.held) return std::nullopt;
  if (kept.revision == manager.route_revision()) {
    const common::Instant now = manager.now();
    if (!kept.expires_at || now < *kept.expires_at) {
      if (now.saturating_duration_since(kept.touched_at) < kLeaseTouchInterval) return kept.circuit_id;
      if (manager.route_leases->touch(kept.key)) {
        kept.touched_at = now;
        return kept.circuit_id;
      }
    }
  }
  kept.held = false;
  return std::nullopt;
}

common::Result<std::string, std::string> choose_kept_circuit(CircuitManager& manager, route::KeptRoute& kept,
    std::string_view target, std::uint64_t payload_bytes, const pow::difficulty::Difficulty& difficulty,
    const std::shared_ptr<const crypto::asymmetric::LocalSigningKey>& signing_key) {
  // Read before anything the selection reads: a change made while it runs moves the revision
  // past the one kept with its answer.
  const std::uint64_t revision = manager.route_revision();
  kept.held = false;
  if (auto key = check_target_key(target); !key) return std::unexpected(std::move(key.error()));
  if (auto valid = difficulty.validate(); !valid) return std::unexpected(std::move(valid.error()));
  const crypto::asymmetric::IdentityText local_text(signing_key->identity());
  std::vector<std::string>& relays = this_thread_relays();
  target_relays_into(manager, target, relays);
  if (relays.empty()) return std::unexpected(std::string("No authenticated target attachment"));
  auto lease = selected_lease(manager, target, payload_bytes, difficulty, local_text.view(), relays, kept.key);
  if (!lease) return std::unexpected(std::move(lease.error()));
  kept.circuit_id.assign(lease->circuit_id);
  kept.revision = revision;
  kept.expires_at = lease->expires_at;
  kept.touched_at = manager.now();
  kept.held = true;
  return std::move(lease->circuit_id);
}

common::Result<route::RouteCheck, std::string> check_route(CircuitManager& manager, std::string_view id,
                                                          std::string_view target,
                                                          const pow::difficulty::Difficulty& difficulty) {
  if (auto valid = difficulty.validate(); !valid) return std::unexpected(std::move(valid.error()));
  auto session = session_lookup(manager, id);
  if (!session) return std::unexpected(std::string("Circuit sessions are not established"));
  const Path& path = session->path;
  if (path.empty()) return std::unexpected(std::string("Circuit terminal is missing"));
  const std::string& terminal = path.back().identity;
  bool attached = false;
  {
    std::shared_lock lock(manager.topology_graph->lock);
    const RouteGraph& graph = manager.topology_graph->graph;
    const RoutingEntry* node = graph.node(terminal);
    const auto* links = graph.links_of(target);
    attached = node && node->node_kind == dht::routing::kRelay && graph.has_usable_address(terminal) && links &&
               std::ranges::any_of(*links, [&](const RouteLink& link) { return link.peer == terminal; });
  }
  if (!attached) return std::unexpected(std::string("Circuit does not terminate at a relay attached to the target"));
  if (path.size() < 2) return std::unexpected(std::string("Circuit first hop is missing"));
  auto policy = identity_difficulty::difficulty_for(manager, path[1].identity, path[0].identity);
  if (!policy) return std::unexpected(std::string("First hop difficulty policy is missing"));
  return route::RouteCheck{.session = std::move(session),
                           .difficulty = difficulty,
                           .work_quantum = policy->work_quantum,
                           .policy = policy->difficulty};
}

common::Result<route::RouteCheck, std::string> kept_check_route(CircuitManager& manager, route::KeptCheck& kept,
                                                               std::string_view id, std::string_view target,
                                                               const pow::difficulty::Difficulty& difficulty) {
  // Read before the check: a change made while it runs moves the revision past the one kept.
  const std::uint64_t revision = manager.route_revision();
  if (kept.held && kept.revision == revision && kept.circuit_id == id && kept.target == target &&
      kept.difficulty == difficulty) {
    // A session replaced or retired is no longer active; one that went stale or used up its
    // sequence is left to the full check, which invalidates it as it would at any packet.
    auto session = kept.session.lock();
    if (session && session->active.load() && session->all_fresh(manager.now()))
      return route::RouteCheck{.session = std::move(session), .difficulty = kept.difficulty,
                               .work_quantum = kept.work_quantum, .policy = kept.policy};
  }
  kept.held = false;
  kept.session.reset();
  auto checked = check_route(manager, id, target, difficulty);
  if (!checked) return checked;
  kept.circuit_id.assign(id);
  kept.target.assign(target);
  kept.revision = revision;
  kept.session = checked->session;
  kept.difficulty = checked->difficulty;
  kept.work_quantum = checked->work_quantum;
  kept.policy = checked->policy;
  kept.held = true;
  return checked;
}

common::Result<route::CheckedCircuitRoute, std::string> check_route_to_target(CircuitManager& manager,
    std::string_view id, std::string_view target, const pow::difficulty::Difficulty& difficulty) {
  auto checked = check_route(manager, id, target, difficulty);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::string& first_hop = checked->session->path[1].identity;
  return route::CheckedCircuitRoute{.circuit_id = std::string(id),
                                    .first_hop = first_hop,
                                    .target = std::vector<std::uint8_t>(target.begin(), target.end()),
                                    .difficulty = difficulty,
                                    .session = std::move(checked->session),
                                    .work_quantum = checked->work_quantum,
                                    .policy = checked->policy};
}

}  // namespace relay_lib::circuit
