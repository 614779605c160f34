// A route lease: the circuit manager's standing answer to which circuit a source reaches a target
// over, kept per route in the manager's route lease cache under the route key (the BLAKE3 digest
// of the source identity text, one 0x00 byte and the target identity text). Route selection
// creates and updates leases; route preparation fills a lease's preparation slot once, with the
// outer route every block over that lease reuses.
//
//   auto key = route::route_key(source, target);
//   if (auto lease = manager.route_leases->get(key)) use(lease->circuit_id);
//   const auto& outer = lease->preparation->get_or_init([&] { return plan_hops(...); });
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/cache.h"
#include "common/instant.h"
#include "common/once_cell.h"
#include "common/result.h"
#include "relay_lib/circuit/hop_plan.h"

namespace relay_lib::circuit::route {

using RouteKey = std::array<std::uint8_t, 32>;

// BLAKE3(source ‖ 0x00 ‖ target).
RouteKey route_key(std::string_view source, std::string_view target);

// A circuit that beat the lease's own at an evaluation and may replace it once it keeps winning.
struct PendingChallenger {
  std::string circuit_id{};
  common::Instant last_seen{};    // the evaluation that last recorded it
  std::uint32_t observations = 0;  // saturating
  friend bool operator==(const PendingChallenger&, const PendingChallenger&) = default;
};

// The outer route of a lease (the circuit's nodes, then the target, with one hop plan per relay),
// or the text of the failure that building it gave: either stays for the lease's lifetime.
using PreparedOuterRoute = common::Result<CircuitPlan, std::string>;
using PreparationSlot = std::shared_ptr<common::OnceCell<PreparedOuterRoute>>;

struct RouteLease {
  std::string circuit_id{};
  std::optional<PendingChallenger> pending{};
  std::optional<common::Instant> switched_at{};  // set by an improvement switch only
  std::optional<common::Instant> expires_at{};   // re-evaluated once passed
  // Shared by every copy of the lease; a new lease gets an empty one.
  PreparationSlot preparation = std::make_shared<common::OnceCell<PreparedOuterRoute>>();
  std::uint64_t topology_generation = 0;
  std::uint64_t quality_generation = 0;
};

// The circuit manager's leases, by route key.
struct RouteLeases : common::Cache<RouteKey, RouteLease> {
  using Cache::Cache;
};

// One sender's route between its packets (kept_circuit_for_target): the circuit selection gave,
// its lease's key and expiry, and the manager's route revision read before it was chosen.
struct KeptRoute {
  std::string circuit_id{};
  RouteKey key{};
  std::uint64_t revision = 0;
  std::optional<common::Instant> expires_at{};
  common::Instant touched_at{};  // when the lease's idle span last started again
  bool held = false;
};

}  // namespace relay_lib::circuit::route

namespace relay_lib::circuit {
// The pool's own name for the lease record and its key.
using route::RouteKey;
using route::RouteLease;
}  // namespace relay_lib::circuit
