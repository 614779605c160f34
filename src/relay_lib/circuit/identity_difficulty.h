// The proof-of-work demands relays make of local identities: the demand recorded for one
// identity at one relay, and the relay difficulty policy that circuits through the relay use.
// The circuit manager holds both tables (`identity_difficulty` and `relay_difficulty_policies`);
// the operations here take the manager by reference and touch, besides those tables, only its
// circuit table (the records' difficulty, the quality generation, the circuit target).
//
//   auto adopted = identity_difficulty::apply(manager, relay, identity, epoch, assignment);
//   auto policy = identity_difficulty::difficulty_for(manager, first_relay, owner);   // the first-hop policy
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"
#include "common/sharded_map.h"
#include "common/siphash.h"
#include "relay_lib/circuit/bandwidth_policy.h"
#include "relay_lib/pow/difficulty.h"

namespace relay_lib::circuit {
class CircuitManager;
}  // namespace relay_lib::circuit

namespace relay_lib::circuit::identity_difficulty {

struct RelayDifficultyPolicy {
  std::uint32_t work_quantum = 0;  // payload bytes one unit of work covers
  pow::difficulty::Difficulty difficulty;
  friend bool operator==(const RelayDifficultyPolicy&, const RelayDifficultyPolicy&) = default;
};

// The identities one relay may hold demands for.
inline constexpr std::size_t kMaxIdentitiesPerRelay = 64;

struct IdentityDifficultyEntry {
  std::uint64_t generation = 0;  // the assignment generation
  std::uint64_t epoch = 0;       // the relay connection that delivered it
  std::uint32_t work_quantum = 0;
  pow::difficulty::Difficulty difficulty;
};

// One relay's demands, by local identity text.
using IdentityTable = std::unordered_map<std::string, IdentityDifficultyEntry, common::siphash::Hasher, std::equal_to<>>;

// Every relay's demands, by the relay's identity text, with the counter of channel registrations.
struct IdentityDemands : common::ShardedMap<std::string, IdentityTable> {
  std::atomic<std::uint64_t> registration_counter{0};
};

// The relay client applies a relay's bandwidth assignment for one local identity, resets it when
// it clears the assignment it holds, and releases it when it drops the identity's record at the
// relay; `epoch` is the relay connection that delivered it. The relay's own policy follows the
// latest of these.
common::Result<void, AssignmentInstallError> apply(CircuitManager& manager, std::string_view relay,
                                                   std::string_view identity, std::uint64_t epoch,
                                                   const schema::bandwidth_assignment::Assignment& assignment);
common::Result<void, AssignmentInstallError> reset(CircuitManager& manager, std::string_view relay,
                                                   std::string_view identity, std::uint64_t epoch);
// True when the relay's difficulty policy was dropped (its last identity left). The release of a
// channel registration: only the entry of that registration number goes.
bool release(CircuitManager& manager, std::string_view relay, std::string_view identity, std::uint64_t epoch);
// The registration number of a new channel registration: the counter's value before it is
// advanced by one, so numbers are unique here and increase in creation order.
std::uint64_t next_registration(CircuitManager& manager);
// Stores the relay's policy and hands the difficulty to every circuit whose first relay it is.
common::Result<void, std::string> set_relay_difficulty(CircuitManager& manager, std::string_view relay,
                                                       const pow::difficulty::Difficulty& difficulty,
                                                       std::uint32_t work_quantum);
// The relay's policy difficulty, else the default difficulty.
pow::difficulty::Difficulty relay_difficulty(const CircuitManager& manager, std::string_view relay);
// The owner's own entry at the relay, else the relay's policy, else none: the first-hop policy.
std::optional<RelayDifficultyPolicy> difficulty_for(const CircuitManager& manager, std::string_view relay,
                                                    std::string_view source);

}  // namespace relay_lib::circuit::identity_difficulty
