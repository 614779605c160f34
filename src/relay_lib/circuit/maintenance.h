// Pool maintenance: at each planning run the circuit pool is brought in line with the current
// owners (the local identities): aged and exhausted circuits drain and later leave, each owner's
// circuits beyond its share are trimmed, and owners below their share get new circuits, one to
// every reachable terminal relay and a second through another first relay (CircuitManager::
// retire_aged_circuits, trim_relay_circuits, ensure_relay_circuits, plan_relay_circuits).
//
//   maintenance::run_planning(manager, {identity_a, identity_b});   // once per planning run
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace relay_lib::circuit {
class CircuitManager;
}

namespace relay_lib::circuit::maintenance {

// A circuit without verified identities drains after 2 h, one with them after 4 h.
inline constexpr std::uint64_t kUnverifiedAgeLimitSecs = 7'200;
inline constexpr std::uint64_t kVerifiedAgeLimitSecs = 14'400;

// The owners sorted in byte order without duplicates, each with its share of `capacity`: the
// owner at position i gets capacity / k, plus 1 while i < capacity mod k.
std::vector<std::pair<std::string, std::uint64_t>> owner_shares(std::vector<std::string> owners, std::uint64_t capacity);

// One planning run in the planning step's order: capacity raised to the owner count, the next
// planning generation, retirement, the shares, trimming then ensuring per owner, and forced
// planning for every owner when the topology or quality generation moved since the last run.
// The shares used.
std::vector<std::pair<std::string, std::uint64_t>> run_planning(CircuitManager& manager, std::vector<std::string> owners);

}  // namespace relay_lib::circuit::maintenance
