#include "relay_lib/circuit/route/selection.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "common/result.h"
#include "relay_lib/circuit/balance.h"
#include "relay_lib/circuit/delivery_cost.h"
#include "relay_lib/circuit/health.h"
#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/circuit/manager.h"
#include "relay_lib/circuit/pacing.h"
#include "relay_lib/circuit/route/candidate.h"
#include "relay_lib/circuit/route/eligibility.h"
#include "relay_lib/circuit/route/lease.h"
#include "relay_lib/circuit/route/observation.h"
#include "relay_lib/pow/controller.h"

namespace relay_lib::circuit {

namespace route::selection {
namespace {

__extension__ using U128 = unsigned __int128;

U128 saturating_mul(U128 a, U128 b) {
  if (a != 0 && b > ~U128{0} / a) return ~U128{0};
  return a * b;
}

}  // namespace

bool latency_dominates(const CandidateScore& g, const CandidateScore& p) {
  if (!g.verified || !p.verified || g.held) return false;
  if (g.relay_hops > p.relay_hops || g.authenticated_work > p.authenticated_work) return false;
  if (!g.latency_us || !p.latency_us || *p.latency_us < *g.latency_us) return false;
  if (*p.latency_us - *g.latency_us < kDominanceGapMicros) return false;
  return saturating_mul(*g.latency_us, 100) < saturating_mul(*p.latency_us, 75);
}

const RouteCandidate* challenger_of(const RouteCandidate& own, const std::vector<RouteCandidate>& candidates) {
  if (own.score.delivery) return delivery_cost::cheaper_challenger(own, candidates);
  if (const auto* lighter = delivery_cost::lighter_challenger(own, candidates)) return lighter;
  const RouteCandidate* best = nullptr;
  auto key = [](const RouteCandidate& c) {
    return std::tuple(*c.score.latency_us, c.score.authenticated_work, std::string_view(c.circuit_id));
  };
  for (const auto& c : candidates)
    if (latency_dominates(c.score, own.score) && (!best || key(c) < key(*best))) best = &c;
  return best;
}

void keep_shortest_undominated(std::vector<RouteCandidate>& candidates) {
  if (candidates.empty()) return;
  const auto fewest = std::ranges::min(candidates, {}, [](const RouteCandidate& c) { return c.score.relay_hops; });
  std::erase_if(candidates, [&](const RouteCandidate& c) { return c.score.relay_hops != fewest.score.relay_hops; });
  std::vector<bool> dominated(candidates.size(), false);
  for (std::size_t i = 0; i < candidates.size(); ++i)
    for (std::size_t j = 0; j < candidates.size() && !dominated[i]; ++j)
      dominated[i] = i != j && latency_dominates(candidates[j].score, candidates[i].score);
  std::size_t i = 0;
  std::erase_if(candidates, [&](const RouteCandidate&) { return dominated[i++]; });
}

}  // namespace route::selection

namespace {

using route::RouteCandidate;
using route::RouteChange;
using route::RouteChangeReason;
using route::RouteIneligibility;
using route::RouteRequest;
namespace selection = route::selection;

constexpr std::uint64_t kNoOverlap = std::numeric_limits<std::uint64_t>::max();

// The steps of one selection that run under the route's balancer mutex.
class LockedSelection {
 public:
  LockedSelection(CircuitManager& manager, const RouteRequest& request, const RouteKey& key,
                  balance::DifficultyBalancer& balancer)
      : m_(manager), request_(request), key_(key), balancer_(balancer),
        topology_(manager.topology_generation->load()), quality_(manager.quality_generation.load()) {}

  common::Result<PublishedLease, std::string> run() {
    // B: the cached lease (the prior) and whether it may still carry the route.
    std::optional<RouteLease> prior = m_.route_leases->get(key_);
    std::optional<RouteIneligibility> cause;
    if (prior) cause = stored_route_ineligibility(m_, prior->circuit_id, request_.source, request_.target, request_.target_relays);
    // C: a current eligible prior is reused as it is.
    if (prior && !cause && current(*prior, m_.now())) return PublishedLease{std::nullopt, *prior};
    // D.
    std::vector<RouteCandidate> candidates = route_candidates(m_, request_);
    if (prior && !cause) return reevaluate(std::move(*prior), candidates);
    return fresh(std::move(prior), cause, std::move(candidates));
  }

 private:
  bool current(const RouteLease& lease, common::Instant now) const {
    return lease.topology_generation == topology_ && lease.quality_generation == quality_ &&
           (!lease.expires_at || *lease.expires_at > now);
  }

  RouteLease new_lease(std::string circuit_id, std::optional<common::Instant> switched_at) const {
    return RouteLease{.circuit_id = std::move(circuit_id), .switched_at = switched_at,
                      .topology_generation = topology_, .quality_generation = quality_};
  }

  common::Result<PublishedLease, std::string> keep(RouteLease lease) {
    lease.topology_generation = topology_;
    lease.quality_generation = quality_;
    return publish_route_lease(m_, key_, std::move(lease), std::nullopt);
  }

  // E: an eligible prior whose generations changed or whose expiry passed.
  common::Result<PublishedLease, std::string> reevaluate(RouteLease prior,
                                                                       const std::vector<RouteCandidate>& candidates) {
    const common::Instant now = m_.now();
    const bool hold_down_passed =
        !prior.switched_at || now >= prior.switched_at->saturating_add(selection::kImprovementHold);
    auto own = std::ranges::find(candidates, prior.circuit_id, &RouteCandidate::circuit_id);
    const RouteCandidate* challenger = own == candidates.end() ? nullptr : selection::challenger_of(*own, candidates);
    delivery_cost::warn_if_every_candidate_stale(candidates);
    if (!challenger) {
      prior.pending.reset();
      prior.expires_at.reset();
      return keep(std::move(prior));
    }
    if (!prior.switched_at && selection::latency_dominates(challenger->score, own->score))
      return improve(std::move(prior), *own, *challenger, RouteChangeReason::InitialDominance, now);
    if (!hold_down_passed) {
      prior.expires_at = prior.switched_at->saturating_add(selection::kImprovementHold);
      return keep(std::move(prior));
    }
    if (prior.pending && prior.pending->circuit_id == challenger->circuit_id) {
      const std::uint32_t seen = prior.pending->observations == std::numeric_limits<std::uint32_t>::max()
                                     ? prior.pending->observations
                                     : prior.pending->observations + 1;
      if (seen >= 2 && now >= prior.pending->last_seen.saturating_add(selection::kImprovementHold))
        return improve(std::move(prior), *own, *challenger, RouteChangeReason::SustainedImprovement, now);
      // Seen again too soon: the count goes on, the 10 s start again from this evaluation.
      prior.pending = route::PendingChallenger{.circuit_id = challenger->circuit_id, .last_seen = now, .observations = seen};
    } else {
      prior.pending = route::PendingChallenger{.circuit_id = challenger->circuit_id, .last_seen = now, .observations = 1};
    }
    prior.expires_at = now.saturating_add(selection::kImprovementHold);
    return keep(std::move(prior));
  }

  common::Result<PublishedLease, std::string> improve(RouteLease prior, const RouteCandidate& own,
                                                                     const RouteCandidate& challenger,
                                                                     RouteChangeReason reason, common::Instant now) {
    RouteLease lease = new_lease(challenger.circuit_id, now);
    RouteChange change{.reason = reason, .ineligibility = std::nullopt, .old_lease = std::move(prior),
                       .old_score = own.score, .new_score = challenger.score};
    return publish_route_lease(m_, key_, std::move(lease), std::move(change));
  }

  // F: no prior, or one that may no longer carry the route.
  common::Result<PublishedLease, std::string> fresh(std::optional<RouteLease> prior,
                                                                  std::optional<RouteIneligibility> cause,
                                                                  std::vector<RouteCandidate> candidates) {
    if (candidates.empty()) {
      for (const auto& relay : request_.target_relays) (void)m_.plan_circuit_to_relay(request_.source, relay);
      candidates = route_candidates(m_, request_);
      if (candidates.empty()) return std::unexpected(nothing_verified());
    }
    selection::keep_shortest_undominated(candidates);
    keep_diverse(candidates);
    delivery_cost::warn_if_every_candidate_stale(candidates);
    delivery_cost::retain_cheapest_band(candidates);  // only when every candidate has a cost
    std::ranges::sort(candidates, {}, &RouteCandidate::circuit_id);
    auto picked = balancer_.pick(candidates);
    if (!picked) return std::unexpected(std::string("circuit difficulty balancer found no eligible route"));
    auto it = std::ranges::lower_bound(candidates, *picked, {}, &RouteCandidate::circuit_id);
    RouteChange change{.reason = prior ? RouteChangeReason::IneligiblePrior : RouteChangeReason::InitialNoPrior,
                       .ineligibility = prior ? cause : std::nullopt, .old_lease = std::move(prior),
                       .old_score = std::nullopt, .new_score = it->score};
    return publish_route_lease(m_, key_, new_lease(std::move(*picked), std::nullopt), std::move(change));
  }

  // Relay diversity: the candidates that share least with the circuit the route's cached lease
  // names, while that circuit is still in the table (first an other first relay, then the fewest
  // relays in common, its terminal relay counting twice).
  void keep_diverse(std::vector<RouteCandidate>& candidates) const {
    auto cached = m_.route_leases->get(key_);
    if (!cached) return;
    auto held = m_.circuit_path(cached->circuit_id);
    if (!held) return;
    std::optional<std::string_view> first, terminal;
    if (held->size() >= 2) {
      first = (*held)[1].identity;
      terminal = held->back().identity;
    }
    auto relay_of_held = [&](std::string_view identity) {
      return std::any_of(held->begin() + std::min<std::size_t>(1, held->size()), held->end(),
                         [&](const RoutingEntry& e) { return e.identity == identity; });
    };
    std::vector<std::pair<bool, std::uint64_t>> keys;
    keys.reserve(candidates.size());
    for (const auto& c : candidates) {
      auto path = m_.circuit_path(c.circuit_id);
      if (!path) {
        keys.emplace_back(true, kNoOverlap);
        continue;
      }
      const bool shares_first = first && path->size() >= 2 && (*path)[1].identity == *first;
      std::uint64_t overlap = 0;
      for (std::size_t i = 1; i < path->size(); ++i)
        if (relay_of_held((*path)[i].identity)) overlap += (*path)[i].identity == *terminal ? 2 : 1;
      keys.emplace_back(shares_first, overlap);
    }
    const auto least = *std::ranges::min_element(keys);
    std::size_t i = 0;
    std::erase_if(candidates, [&](const RouteCandidate&) { return keys[i++] != least; });
  }

  // No candidate even after planning: counts what stands in the way and asks for verification
  // of the circuits that wait for it.
  std::string nothing_verified() {
    std::vector<CircuitRecord> records;
    m_.circuits->for_each([&](const std::string&, const CircuitRecord& r) { records.push_back(r); });
    std::uint64_t awaiting = 0, unusable = 0;
    for (const auto& r : records) {
      if (structural_ineligibility(m_, r, request_.source, request_.target_relays)) continue;
      bool quarantined_or_suspect = false;
      m_.health->with(std::string_view(r.id), [&](const CircuitHealth& h) {
        quarantined_or_suspect = h.retry_at.has_value() || h.rerouted_targets.contains(request_.target);
      });
      if (quarantined_or_suspect) {
        ++unusable;
      } else if (!r.verified_identities || !r.verified_identities->contains(request_.source)) {
        ++awaiting;
        request_probe(m_, r.id, false);
      }
    }
    return fmt::format("no verified circuit reaches the target's relays ({} awaiting verification, {} quarantined or suspect)",
                       awaiting, unusable);
  }

  CircuitManager& m_;
  const RouteRequest& request_;
  const RouteKey& key_;
  balance::DifficultyBalancer& balancer_;
  const std::uint64_t topology_;
  const std::uint64_t quality_;
};

}  // namespace

std::vector<RouteCandidate> route_candidates(CircuitManager& manager, const RouteRequest& request) {
  // Copied first: no table lock is held while candidates are scored.
  std::vector<CircuitRecord> records;
  manager.circuits->for_each([&](const std::string&, const CircuitRecord& r) { records.push_back(r); });
  std::vector<RouteCandidate> out;
  for (const auto& r : records) {
    if (r.path.size() < 2 || route_ineligibility(manager, r, request.source, request.target, request.target_relays)) continue;
    auto policy = identity_difficulty::difficulty_for(manager, r.path[1].identity, request.source);
    if (!policy) continue;
    const auto difficulty = pow::controller::DifficultyController::target_for(request.difficulty, policy->difficulty,
                                                                              policy->work_quantum, request.payload_bytes);
    std::optional<common::Duration> latency;
    if (r.latency_us && *r.latency_us <= std::numeric_limits<std::uint64_t>::max())
      latency = common::Duration::from_micros(static_cast<std::uint64_t>(*r.latency_us));
    common::Duration jitter;
    bool held = false;
    manager.health->with(std::string_view(r.id), [&](const CircuitHealth& h) {
      held = h.consecutive_failures != 0;
      if (h.circuit_rtt && h.verification_successes >= 4) jitter = h.circuit_rtt->rttvar;
    });
    std::optional<delivery_cost::DeliveryCost> delivery;
    if (auto proof = pacing::estimate_proof_time(manager, difficulty); proof && latency)
      delivery = delivery_cost::cost_of(proof->saturating_add(*latency), jitter.saturating_mul(4));
    out.push_back({.circuit_id = r.id,
                   .score = {.latency_us = r.latency_us,
                             .delivery = delivery,
                             .authenticated_work = route::authenticated_work(difficulty),
                             .relay_hops = r.path.size() - 1,
                             .verified = true,
                             .held = held}});
  }
  return out;
}

common::Result<RouteLease, std::string> select_route(CircuitManager& manager, const RouteRequest& request,
                                                    std::optional<RouteLease> held_lease) {
  // A: the caller's own lease, while nothing it was chosen under has changed.
  if (held_lease && held_lease->topology_generation == manager.topology_generation->load() &&
      held_lease->quality_generation == manager.quality_generation.load() &&
      (!held_lease->expires_at || *held_lease->expires_at > manager.now())) {
    if (!stored_route_ineligibility(manager, held_lease->circuit_id, request.source, request.target, request.target_relays))
      return std::move(*held_lease);
  }
  const RouteKey key = route::route_key(request.source, request.target);
  auto slot = manager.balancer_cache->get_or_insert_with(key, [] { return std::make_shared<balance::BalancerSlot>(); });
  common::Result<PublishedLease, std::string> outcome;
  {
    std::lock_guard lock(slot->mutex);
    outcome = LockedSelection(manager, request, key, slot->balancer).run();
  }
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // Reported only now that the route's balancer is free again.
  return route::observation::report_lease_change(std::move(outcome->first), std::move(outcome->second), manager.now());
}

}  // namespace relay_lib::circuit
