// The proof-of-work policy: which difficulty a relay command needs, built from the difficulty
// presets and per-command rules (the `difficulty` section of the relay network configuration).
//
//   auto policy = PowPolicy::build(config.difficulty);          // "invalid configured proof-of-work policy: ..."
//   auto d = policy->required_difficulty(kHandshakeCommand, Role::Client);   // client_handshake, normalised
//   auto mine_at = policy->sending_difficulty(37, std::nullopt, std::nullopt, base);
//   if (auto ok = policy->check_claim(claimed, 20, std::nullopt); !ok) drop(ok.error().text());
//
// Difficulties are compared by their work (`Difficulty::work`, saturating 128-bit).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error_format.h"
#include "common/result.h"
#include "relay_lib/pow/difficulty.h"

namespace relay_lib::pow::policy {

inline constexpr std::uint16_t kHandshakeCommand = 1;
inline constexpr std::uint16_t kBandwidthAssignmentCommand = 20;
inline constexpr std::uint16_t kPeerSessionControlCommand = 37;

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
    // One evaluation of the claimed difficulty costs more than the receiver checks.
    CostAboveCeiling,
  };
  using Work = difficulty::Work;
  Kind kind;
  std::string detail{};  // InvalidPolicy, InvalidClaim
  Work claimed = 0;      // the two minimum kinds; CostAboveCeiling: t_cost × m_cost
  Work required = 0;     // CostAboveCeiling: the ceiling
  std::string text() const;
  std::string debug() const;
};

// The ceiling on one claimed proof's check: t_cost × m_cost of one Argon2 evaluation. The
// default is the most this host mines for a relay's assignment itself (about half a second).
inline constexpr std::uint64_t kDefaultMaxDeclaredCost = 1'048'576;
struct ClaimLimits {
  std::uint64_t max_declared_cost = kDefaultMaxDeclaredCost;
};

// A host that mines Argon2 with t_cost × m_cost above this spends more than about a second on
// one hash: the miner refuses such a difficulty before hashing, and an assignment demanding it
// is not adopted.
inline constexpr std::uint64_t kMiningCostLimit = 1'048'576;
inline constexpr std::string_view kMiningLimitText = "proof-of-work difficulty exceeds the host's mining limit";
// True for an Argon2 difficulty whose t_cost × m_cost passes kMiningCostLimit.
bool exceeds_mining_limit(const Difficulty& d);

// The most work a relay's bandwidth assignment may demand: the Argon2 difficulty that saturates
// the cost window, 10^12 times the work of the smallest Argon2 difficulty (the difficulty
// controller's search arrives at the same value).
inline constexpr Difficulty kMaximumAssignment{.express = false, .t_cost = 10'000, .m_cost = 32'768, .p_cost = 4,
                                               .n_bits = 13, .hash_len_chars = 32, .compression_level = 9,
                                               .compression_type = 0};

// The gate before any hashing: the claim must be a valid difficulty (InvalidClaim), in the
// required mode (ModeMismatch), with at least the required hash length and work, and, in normal
// mode, cost no more than the ceiling to check (CostAboveCeiling). Without a required difficulty
// only validity and the ceiling are checked.
common::Result<void, PowClaimError> check_claim(const Difficulty& claimed,
                                                             const std::optional<Difficulty>& required,
                                                             const ClaimLimits& limits = {});

// The stronger of two difficulties of one mode (ModeMismatch otherwise): the one with more
// work, `first` on a tie, with the larger of the two hash lengths. Neither is validated here.
common::Result<Difficulty, PowClaimError> combine(const Difficulty& first, const Difficulty& second);

// The least a difficulty of the mode demands: t_cost 1, m_cost 8, p_cost 1, n_bits 1, no
// compression, hash length 32 (work 16 in normal mode, 2 in express mode).
Difficulty minimum_difficulty(bool express);

class PowPolicy {
 public:
  // Both handshake presets validated, each command key read as a u16 with its rule (a fixed
  // difficulty validated), one rule per command; the first failure as InvalidPolicy.
  static common::Result<PowPolicy, PowClaimError> build(const DifficultyPresets& presets);

  // The difficulty a command's message must carry. The handshake command starts from its role's
  // preset (no role: HandshakeRoleRequired) and combines it with the command's fixed rule, or
  // with the caller's `dynamic` difficulty under a dynamic rule (validated: InvalidPolicy). A
  // command without a usable rule needs the preset, else the minimum express difficulty. The
  // result has a hash length of at least 32 and at least its mode's minimum work.
  common::Result<Difficulty, PowClaimError> required_difficulty(
      std::uint16_t command, std::optional<Role> role, std::optional<Difficulty> dynamic = std::nullopt) const;

  // What an outgoing message is mined at: the required difficulty raised to the caller's `base`
  // (validated first: InvalidClaim) when both have one mode, the one with more work (the base on
  // a tie) with the larger hash length; the required one unchanged when the modes differ.
  common::Result<Difficulty, PowClaimError> sending_difficulty(std::uint16_t command,
                                                                          std::optional<Role> role,
                                                                          std::optional<Difficulty> dynamic,
                                                                          const Difficulty& base) const;

  // Whether a received message's claimed difficulty suffices for its command: the claim gate
  // (`check_claim` above) against the required difficulty, with the ceiling on its cost. Nothing
  // is hashed.
  common::Result<void, PowClaimError> check_claim(const Difficulty& claimed, std::uint16_t command,
                                                               std::optional<Role> role,
                                                               std::optional<Difficulty> dynamic = std::nullopt,
                                                               const ClaimLimits& limits = {}) const;

  const std::map<std::uint16_t, DifficultyRule>& rules() const { return rules_; }

 private:
  Difficulty relay_handshake_;
  Difficulty client_handshake_;
  std::map<std::uint16_t, DifficultyRule> rules_;
};

}  // namespace relay_lib::pow::policy

template <>
inline constexpr bool common::kFormatsAsText<relay_lib::pow::policy::PowClaimError> = true;
