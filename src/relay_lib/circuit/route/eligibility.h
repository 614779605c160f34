// Why a circuit may not carry a route from a source to a target: the checks route selection,
// route preparation and the health sweeps apply to every circuit (CircuitManager::
// route_ineligibility), and the relays a target is attached to (CircuitManager::target_relays).
//
//   auto relays = manager.target_relays(target);                  // sorted, distinct, usable
//   if (!manager.route_ineligibility(record, source, target, *relays)) use(record);
#pragma once

#include <cstdint>
#include <string_view>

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
