// The established hop sessions of a circuit, as the routed envelope builder uses them: whom each
// was set up for, until when, its session identifier, its sealing context and its use counter,
// and the flag of the session set that retiring or replacing the sessions clears.
//
//   auto set = std::make_shared<circuit::CircuitSessionSet>();
//   set->sessions.push_back(std::make_shared<circuit::CircuitHopSession>(owner, deadline, id, sealer));
//   set->active.store(false);   // retired: no envelope is finished for these sessions any more
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "relay_lib/crypto/payload_encryption.h"

namespace relay_lib::circuit {

struct CircuitHopSession {
  CircuitHopSession(const std::array<std::uint8_t, 32>& owner_key, std::chrono::system_clock::time_point deadline_at,
                    const std::array<std::uint8_t, 32>& id, std::shared_ptr<const crypto::asymmetric::PreparedSender> sender)
      : owner(owner_key), deadline(deadline_at), session_id(id), sealer(std::move(sender)) {}

  std::array<std::uint8_t, 32> owner;  // the owner identity key the session was set up for
  std::chrono::system_clock::time_point deadline;
  std::array<std::uint8_t, 32> session_id;
  std::shared_ptr<const crypto::asymmetric::PreparedSender> sealer;
  // Layers sealed so far; at most 4,194,304 (sequences 0 to 4,194,303).
  std::atomic<std::uint64_t> uses{0};
};

struct CircuitSessionSet {
  std::vector<std::shared_ptr<CircuitHopSession>> sessions;  // in route order
  std::atomic<bool> active{true};
};

}  // namespace relay_lib::circuit
