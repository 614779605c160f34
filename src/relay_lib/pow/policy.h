// The proof-of-work policy: which difficulty a relay command needs, built from the difficulty
// presets and per-command rules (the `difficulty` section of the relay network configuration).
//
//   auto policy = PowPolicy::build(config.difficulty);         // "invalid configured proof-of-work policy: ..."
//   auto d = policy->resolve(kHandshakeCommand, Role::Client);  // the client_handshake difficulty
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "relay_lib/pow/difficulty.h"

namespace relay_lib::pow::policy {

inline constexpr std::uint16_t kHandshakeCommand = 1;

using difficulty::Difficulty;

// The rule of one command: a fixed difficulty, a difficulty the caller supplies, or none.
struct DifficultyRule {
  enum class Kind : std::uint8_t { Fixed, Dynamic, None };
  Kind kind = Kind::None;
  Difficulty fixed;  // Fixed only
  friend bool operator==(const DifficultyRule&, const DifficultyRule&) = default;
};

// The handshake presets and the per-command rules, keyed by the command number's text (the
// `difficulty` section of the relay network configuration).
struct DifficultyPresets {
  Difficulty relay_handshake;
  Difficulty client_handshake;
  std::optional<std::map<std::string, DifficultyRule>> cmd_difficulty;
  friend bool operator==(const DifficultyPresets&, const DifficultyPresets&) = default;
};

enum class Role : std::uint8_t { Relay, Client };

using difficulty::Work;
using difficulty::work_text;

// Why a configured or claimed proof-of-work difficulty was refused.
struct PowClaimError {
  enum class Kind : std::uint8_t {
    InvalidPolicy,
    InvalidClaim,
    HandshakeRoleRequired,
    ModeMismatch,
    HashLengthBelowMinimum,
    WorkBelowMinimum,
    // A difficulty supplied for a dynamic rule that fails validation; the text as it stands.
    InvalidDynamic,
    // One evaluation of the claimed difficulty costs more than the receiver checks.
    CostAboveCeiling,
  };
  using Work = difficulty::Work;
  Kind kind;
  std::string text{};  // InvalidPolicy, InvalidClaim, InvalidDynamic
  Work claimed = 0;    // the two minimum kinds; CostAboveCeiling: t_cost × m_cost
  Work required = 0;   // CostAboveCeiling: the ceiling
  std::string display() const;
  std::string debug() const;
};

// The ceiling on one claimed proof's check: t_cost × m_cost of one Argon2 evaluation. The
// default is the most this host mines for a relay's assignment itself (about half a second).
inline constexpr std::uint64_t kDefaultMaxDeclaredCost = 1'048'576;
struct ClaimLimits {
  std::uint64_t max_declared_cost = kDefaultMaxDeclaredCost;
};

// The gate before any hashing: the claim must be a valid difficulty (InvalidClaim), in the
// required mode (ModeMismatch), with at least the required hash length and work, and, in normal
// mode, cost no more than the ceiling to check (CostAboveCeiling). Without a required difficulty
// only validity and the ceiling are checked.
[[nodiscard]] std::expected<void, PowClaimError> check_claim(const Difficulty& claimed,
                                                             const std::optional<Difficulty>& required,
                                                             const ClaimLimits& limits = {});

class PowPolicy {
 public:
  [[nodiscard]] static std::expected<PowPolicy, PowClaimError> build(const DifficultyPresets& presets);

  // The difficulty of a command; nothing for a command without a usable rule (no rule, `None`,
  // or `Dynamic` without a supplied difficulty). The handshake command needs a role.
  [[nodiscard]] std::expected<std::optional<Difficulty>, PowClaimError> resolve(
      std::uint16_t command, std::optional<Role> role, std::optional<Difficulty> supplied = std::nullopt) const;

  const std::map<std::uint16_t, DifficultyRule>& rules() const { return rules_; }

 private:
  Difficulty relay_handshake_;
  Difficulty client_handshake_;
  std::map<std::uint16_t, DifficultyRule> rules_;
};

}  // namespace relay_lib::pow::policy
