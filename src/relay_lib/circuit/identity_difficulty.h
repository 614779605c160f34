// The proof-of-work demands relays make of local identities: the demand recorded for one
// identity at one relay, and the relay difficulty policy that circuits through the relay use.
// The circuit manager keeps both tables and their operations (identity_difficulty.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/siphash.h"

#include "relay_lib/pow/difficulty.h"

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

}  // namespace relay_lib::circuit::identity_difficulty
