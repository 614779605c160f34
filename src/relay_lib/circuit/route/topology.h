// A circuit checked against a target before sends over it (CircuitManager::
// check_route_to_target): it ends at a relay the target is attached to and its first relay has a
// difficulty policy. The send path keeps the check while it sends over the circuit; the difficulty
// those sends carry is fixed by the byte count of the first of them.
//
//   auto checked = manager.check_route_to_target(circuit_id, target, requested);
//   const auto& required = checked->required_difficulty(first_payload.size());   // later sends reuse it
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/once_cell.h"
#include "relay_lib/circuit/circuit_session.h"
#include "relay_lib/pow/difficulty.h"

namespace relay_lib::circuit::route {

struct CheckedCircuitRoute {
  std::string circuit_id;
  std::string first_hop;
  std::vector<std::uint8_t> target;
  pow::difficulty::Difficulty difficulty;  // as requested
  std::shared_ptr<CircuitSession> session;  // keeps the installed sessions alive
  std::uint32_t work_quantum = 0;
  pow::difficulty::Difficulty policy;
  std::shared_ptr<common::OnceCell<pow::difficulty::Difficulty>> required =
      std::make_shared<common::OnceCell<pow::difficulty::Difficulty>>();

  // The difficulty under the policy for the first caller's byte count; every later caller (and
  // every copy) gets that same value.
  const pow::difficulty::Difficulty& required_difficulty(std::uint64_t bytes) const;
};

}  // namespace relay_lib::circuit::route
