// The record of a route changing circuit, and its report: publication (publish_route_lease) stores a lease under its route key and, when the route's circuit changed,
// gives an observation stamped with the publication time; report_lease_change then logs it as
// "Authenticated route lease changed" (target relay_lib::circuit::route), once the caller holds
// no lock of the route.
//
//   auto published = publish_route_lease(manager, key, lease, change);   // under the insertion lock
//   ...release the route's balancer...
//   return route::observation::report_lease_change(std::move(published->first), std::move(published->second));
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/instant.h"
#include "common/result.h"
#include "relay_lib/circuit/route/candidate.h"
#include "relay_lib/circuit/route/eligibility.h"
#include "relay_lib/circuit/route/lease.h"

namespace relay_lib::circuit::route {

// Handed to publication when a route changes circuit.
struct RouteChange {
  RouteChangeReason reason = RouteChangeReason::InitialNoPrior;
  std::optional<RouteIneligibility> ineligibility{};  // with IneligiblePrior only
  std::optional<RouteLease> old_lease{};              // none with InitialNoPrior
  std::optional<CandidateScore> old_score{};
  std::optional<CandidateScore> new_score{};
};

// A lease as the report shows it.
struct RouteLeaseView {
  std::string circuit_id{};
  std::optional<std::string> first_hop{};  // hop 1, while the circuit is in the table with 2 hops
  std::uint64_t topology_generation = 0;
  std::uint64_t quality_generation = 0;
};

struct RouteObservation {
  RouteChangeReason reason = RouteChangeReason::InitialNoPrior;
  std::optional<RouteIneligibility> ineligibility{};
  std::optional<RouteLeaseView> old_view{};
  std::optional<std::string> cached_old_circuit_id{};
  RouteLeaseView new_view{};
  std::optional<CandidateScore> old_score{};
  std::optional<CandidateScore> new_score{};
  std::chrono::system_clock::time_point published_wall{};
  common::Instant published_at{};
};

}  // namespace relay_lib::circuit::route

namespace relay_lib::circuit::route::observation {

inline constexpr std::string_view kTarget = "relay_lib::circuit::route";
inline constexpr std::string_view kLeaseChanged = "Authenticated route lease changed";

// Logs the observation, when there is one, with the time since publication read at `now`;
// returns the lease.
RouteLease report_lease_change(std::optional<RouteObservation> observation, RouteLease lease, common::Instant now);

}  // namespace relay_lib::circuit::route::observation

namespace relay_lib::circuit {

class CircuitManager;

// Publication, under the insertion lock: stores the lease under the key; with a change to a
// circuit other than the cached one, the observation to report. "selected circuit was removed
// before lease publication" stores nothing.
using PublishedLease = std::pair<std::optional<route::RouteObservation>, route::RouteLease>;
common::Result<PublishedLease, std::string> publish_route_lease(CircuitManager& manager, const route::RouteKey& key,
                                                                route::RouteLease lease,
                                                                std::optional<route::RouteChange> change);
route::RouteLeaseView route_lease_view(const CircuitManager& manager, const route::RouteLease& lease);

}  // namespace relay_lib::circuit
