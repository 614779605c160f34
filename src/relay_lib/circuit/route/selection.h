// The rules route selection (CircuitManager::select_route) applies to candidates: latency
// dominance, the challenger of a standing lease, and the filters before a fresh pick.
//
//   if (selection::latency_dominates(challenger.score, own.score)) switch_now();
#pragma once

#include <vector>

#include "common/duration.h"
#include "relay_lib/circuit/route/candidate.h"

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
