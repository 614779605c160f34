// The rules route selection (select_route) applies to candidates: latency
// dominance, the challenger of a standing lease, and the filters before a fresh pick.
//
//   if (selection::latency_dominates(challenger.score, own.score)) switch_now();
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/cache.h"
#include "common/duration.h"
#include "common/result.h"
#include "relay_lib/circuit/balance.h"
#include "relay_lib/circuit/route/candidate.h"
#include "relay_lib/circuit/route/lease.h"

namespace relay_lib::circuit::route {

// Each route's difficulty balancer, behind the mutex route selection holds.
struct RouteBalancers : common::Cache<RouteKey, std::shared_ptr<balance::BalancerSlot>> {
  using Cache::Cache;
};

}  // namespace relay_lib::circuit::route

namespace relay_lib::circuit::route::selection {

// The span a challenger must keep winning for, and the hold-down after a switch.
inline constexpr common::Duration kImprovementHold = common::Duration::from_secs(10);
inline constexpr std::uint64_t kDominanceGapMicros = 20'000;

// g is verified, not held, has no more hops and no more work than p, and is at least 20 ms and
// more than 25 % faster (both latencies known).
bool latency_dominates(const CandidateScore& g, const CandidateScore& p);

// The challenger of `own` among `candidates`: by delivery cost when `own` has one, else by work,
// else the fastest candidate that latency-dominates it (ties: less work, then the smaller id).
// Points into `candidates`; null for none.
const RouteCandidate* challenger_of(const RouteCandidate& own, const std::vector<RouteCandidate>& candidates);

// Keeps the candidates with the fewest relay hops, then drops every one another dominates.
void keep_shortest_undominated(std::vector<RouteCandidate>& candidates);

}  // namespace relay_lib::circuit::route::selection

namespace relay_lib::circuit {

class CircuitManager;

// The lease of the circuit `request.source` reaches `request.target` over. A held lease that is
// current and eligible comes back unchanged; else the route's cached lease is reused, re-evaluated
// against challengers (10 s hysteresis) or replaced by a fresh pick of the route's balancer. Every
// change of circuit is logged after the route's balancer is released. Fails with the texts of the
// selection and publication steps.
// A held lease given by value comes back without a copy.
common::Result<route::RouteLease, std::string> select_route(CircuitManager& manager, const route::RouteRequest& request,
                                                            std::optional<route::RouteLease> held_lease);
// A candidate for every eligible circuit of the table with a first-hop policy, in table order.
std::vector<route::RouteCandidate> route_candidates(CircuitManager& manager, const route::RouteRequest& request);

}  // namespace relay_lib::circuit
