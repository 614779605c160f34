// The proof-of-work policy: which difficulty a relay command needs, built from the difficulty
// presets and per-command rules of the relay network configuration.
//
//   auto policy = PowPolicy::build(config.difficulty);         // "invalid configured proof-of-work policy: ..."
//   auto d = policy->resolve(kHandshakeCommand, Role::Client);  // the client_handshake difficulty
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "relay_lib/config/network_config.h"

namespace relay_lib::pow::policy {

inline constexpr std::uint16_t kHandshakeCommand = 1;

enum class Role : std::uint8_t { Relay, Client };

struct PowClaimError {
  enum class Kind : std::uint8_t { InvalidPolicy, HandshakeRoleRequired, InvalidDynamic };
  Kind kind;
  std::string message;
  // "invalid configured proof-of-work policy: {message}" for an invalid policy, else the message.
  std::string to_string() const;
};

class PowPolicy {
 public:
  [[nodiscard]] static std::expected<PowPolicy, PowClaimError> build(const config::DifficultyPresets& presets);

  // The difficulty of a command; nothing for a command without a usable rule (no rule, `None`,
  // or `Dynamic` without a supplied difficulty). The handshake command needs a role.
  [[nodiscard]] std::expected<std::optional<config::Difficulty>, PowClaimError> resolve(
      std::uint16_t command, std::optional<Role> role, std::optional<config::Difficulty> supplied = std::nullopt) const;

  const std::map<std::uint16_t, config::DifficultyRule>& rules() const { return rules_; }

 private:
  config::Difficulty relay_handshake_;
  config::Difficulty client_handshake_;
  std::map<std::uint16_t, config::DifficultyRule> rules_;
};

}  // namespace relay_lib::pow::policy
