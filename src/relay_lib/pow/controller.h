// The difficulty controller: the difficulty a block of a given size must carry under a relay's
// policy (policy work scaled by the payload's work quanta, searched into Argon2 parameters or
// express bits), the process-wide maximum difficulty, and a small store of relay policies kept
// by the relay client.
//
//   auto required = DifficultyController::target_for(requested, policy.difficulty, policy.work_quantum, bytes);
//   DifficultyController store;
//   if (auto ok = store.set_relay_policy(relay, d, quantum); !ok) log(ok.error());
//
// The searches run in double precision in a fixed order of operations, so that every host turns
// one policy into the same parameters.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"
#include "common/siphash.h"
#include "relay_lib/pow/difficulty.h"

namespace relay_lib::pow::controller {

using difficulty::Difficulty;

// Express, n_bits 1: what a relay that assigned nothing demands.
Difficulty default_difficulty();
// Argon2d with the smallest costs (work 16): the template of the Argon2 searches.
Difficulty argon2_template();


class DifficultyController {
 public:
  // The difficulty required of `bytes` payload bytes (0 counts as 1) under `policy`, whose one
  // unit of work covers `work_quantum` bytes; never below the requested one's work.
  static Difficulty target_for(const Difficulty& requested, const Difficulty& policy, std::uint32_t work_quantum,
                               std::uint64_t bytes);
  // The difficulty closest to the template's work times `multiplier` (at least 1).
  static Difficulty difficulty_for_work(double multiplier, const Difficulty& template_difficulty);
  // difficulty_for_work(1e12, argon2_template()), computed once per process; the same value as
  // policy::kMaximumAssignment, which the assignment check reads.
  static const Difficulty& maximum_difficulty();

  DifficultyController() = default;
  // "relay work quantum must be greater than zero" or the difficulty's validation text.
  common::Result<void, std::string> set_relay_policy(std::string_view relay, const Difficulty& d,
                                                                  std::uint32_t work_quantum);
  void remove_relay_policy(std::string_view relay);
  // The stored difficulty, else default_difficulty().
  Difficulty relay_policy(std::string_view relay) const;

 private:
  struct Policy {
    Difficulty difficulty;
    std::uint32_t work_quantum = 0;
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Policy, common::siphash::Hasher, std::equal_to<>> policies_{
      0, common::siphash::Hasher{}, std::equal_to<>()};
};

}  // namespace relay_lib::pow::controller
