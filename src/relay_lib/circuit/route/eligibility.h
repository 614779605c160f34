// Why a circuit may not carry a route from a source to a target: the checks route selection,
// route preparation and the health sweeps apply to every circuit (route_ineligibility), and the relays a target is attached to (target_relays).
//
//   auto relays = target_relays(manager, target);                  // sorted, distinct, usable
//   if (!route_ineligibility(manager, record, source, target, *relays)) use(record);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "relay_lib/circuit/table.h"

namespace relay_lib::circuit::route {

// In the order the checks run; 1 to 5 are structural, 6 and 7 follow only when they pass.
enum class RouteIneligibility : std::uint8_t {
  MissingCircuit = 0,                // a lease's circuit left the table
  Draining = 1,
  MissingRelayHop = 2,               // fewer than 2 hops
  OwnerMismatch = 3,                 // hop 0 is not the source
  TargetAttachmentMismatch = 4,      // no target relays, or the terminal hop is none of them
  MissingRelayDifficultyPolicy = 5,  // hop 1 has no relay difficulty policy
  OwnerUnverified = 6,               // the source is not verified over the circuit
  HealthUnusable = 7,                // quarantined, or the target is rerouted off it
};

// The variant's name as printed.
std::string_view name(RouteIneligibility cause);

}  // namespace relay_lib::circuit::route

namespace relay_lib::circuit {

class CircuitManager;

// None: the circuit may carry source -> target.
std::optional<route::RouteIneligibility> route_ineligibility(const CircuitManager& manager, const CircuitRecord& circuit,
                                                             std::string_view source, std::string_view target,
                                                             std::span<const std::string> target_relays);
// route_ineligibility of the circuit the table holds under `id` (MissingCircuit when it holds
// none), read in place: the record is not copied, and no other table is locked while the
// record's shard is.
std::optional<route::RouteIneligibility> stored_route_ineligibility(const CircuitManager& manager, std::string_view id,
                                                                    std::string_view source, std::string_view target,
                                                                    std::span<const std::string> target_relays);
// Checks 1 to 5 only.
std::optional<route::RouteIneligibility> structural_ineligibility(const CircuitManager& manager,
                                                                  const CircuitRecord& circuit, std::string_view source,
                                                                  std::span<const std::string> target_relays);
// The relays the target is linked to that are known relays with a usable address, sorted and
// distinct (under the table's topology lock).
common::Result<std::vector<std::string>, std::string> target_relays(const CircuitTable& table, std::string_view target);
// target_relays written into `out`, whose texts it replaces and whose room it reuses.
void target_relays_into(const CircuitTable& table, std::string_view target, std::vector<std::string>& out);

}  // namespace relay_lib::circuit
