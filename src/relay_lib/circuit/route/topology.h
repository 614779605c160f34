// A circuit checked against a target before sends over it (check_route_to_target): it ends at a relay the target is attached to and its first relay has a
// difficulty policy. The send path keeps the check while it sends over the circuit; the difficulty
// those sends carry is fixed by the byte count of the first of them.
//
//   auto checked = check_route_to_target(manager, circuit_id, target, requested);
//   const auto& required = checked->required_difficulty(first_payload.size());   // later sends reuse it
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/once_cell.h"
#include "common/result.h"
#include "relay_lib/circuit/circuit_session.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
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

namespace relay_lib::circuit {

class CircuitManager;

// Which circuit reaches the target: the requested one if it ends at a relay of the target, else
// route selection's; circuit_for_target first checks the target is a key.
common::Result<std::string, std::string> circuit_for_target(
    CircuitManager& manager, std::string_view target, std::uint64_t payload_bytes,
    const pow::difficulty::Difficulty& difficulty,
    const std::shared_ptr<const crypto::asymmetric::LocalSigningKey>& signing_key, std::optional<std::string_view> circuit);
common::Result<std::string, std::string> select_circuit(
    CircuitManager& manager, std::string_view target, std::uint64_t payload_bytes,
    const pow::difficulty::Difficulty& difficulty,
    const std::shared_ptr<const crypto::asymmetric::LocalSigningKey>& signing_key, std::optional<std::string_view> circuit);
// The check of an established circuit against a target.
common::Result<route::CheckedCircuitRoute, std::string> check_route_to_target(CircuitManager& manager, std::string_view id,
                                                                             std::string_view target,
                                                                             const pow::difficulty::Difficulty& difficulty);

}  // namespace relay_lib::circuit
