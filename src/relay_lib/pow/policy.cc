#include "relay_lib/pow/policy.h"

#include <fmt/format.h>

namespace relay_lib::pow::policy {
namespace {

std::unexpected<PowClaimError> invalid(std::string message) {
  return std::unexpected(PowClaimError{PowClaimError::Kind::InvalidPolicy, std::move(message)});
}

// An optional "+", then one or more ASCII digits (leading zeros allowed), at most 65535.
std::optional<std::uint16_t> parse_command(std::string_view key) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string PowClaimError::display() const {
  switch (kind) {
    case Kind::InvalidPolicy: return "invalid configured proof-of-work policy: " + text;
    case Kind::InvalidClaim: return "invalid claimed proof-of-work difficulty: " + text;
    case Kind::HandshakeRoleRequired: return "handshake role is required for the handshake command";
    case Kind::ModeMismatch: return "proof-of-work mode differs from the required policy";
    case Kind::HashLengthBelowMinimum:
      return "claimed proof-of-work hash length " + work_text(claimed) + " is below required " + work_text(required);
    case Kind::WorkBelowMinimum: return "claimed proof-of-work " + work_text(claimed) + " is below required " + work_text(required);
    case Kind::InvalidDynamic: return text;
    case Kind::CostAboveCeiling:
      return "claimed proof-of-work cost " + work_text(claimed) + " is above the ceiling " + work_text(required);
  }
  return {};
}

std::string PowClaimError::debug() const {
  auto fields = [&](std::string_view name) {
    return fmt::format("{} {{ claimed: {}, required: {} }}", name, work_text(claimed), work_text(required));
  };
  switch (kind) {
    case Kind::InvalidPolicy: return fmt::format("InvalidPolicy({:?})", text);
    case Kind::InvalidClaim: return fmt::format("InvalidClaim({:?})", text);
    case Kind::HandshakeRoleRequired: return "HandshakeRoleRequired";
    case Kind::ModeMismatch: return "ModeMismatch";
    case Kind::HashLengthBelowMinimum: return fields("HashLengthBelowMinimum");
    case Kind::WorkBelowMinimum: return fields("WorkBelowMinimum");
    case Kind::InvalidDynamic: return fmt::format("InvalidDynamic({:?})", text);
    case Kind::CostAboveCeiling:
      return fmt::format("CostAboveCeiling {{ claimed: {}, ceiling: {} }}", work_text(claimed), work_text(required));
  }
  return {};
}

std::expected<void, PowClaimError> check_claim(const Difficulty& claimed, const std::optional<Difficulty>& wanted,
                                               const ClaimLimits& limits) {
  using Kind = PowClaimError::Kind;
  if (auto ok = claimed.validate(); !ok) return std::unexpected(PowClaimError{Kind::InvalidClaim, std::move(ok.error())});
  if (wanted) {
    const Difficulty& required = *wanted;
    if (claimed.express != required.express) return std::unexpected(PowClaimError{Kind::ModeMismatch});
    if (claimed.hash_len_chars < required.hash_len_chars) {
      return std::unexpected(PowClaimError{
          .kind = Kind::HashLengthBelowMinimum, .claimed = claimed.hash_len_chars, .required = required.hash_len_chars});
    }
    if (claimed.work() < required.work()) {
      return std::unexpected(
          PowClaimError{.kind = Kind::WorkBelowMinimum, .claimed = claimed.work(), .required = required.work()});
    }
  }
  Work cost = Work{claimed.t_cost} * claimed.m_cost;  // no wrap: both below 2^32
  if (!claimed.express && cost > limits.max_declared_cost) {
    return std::unexpected(PowClaimError{.kind = Kind::CostAboveCeiling, .claimed = cost, .required = limits.max_declared_cost});
  }
  return {};
}

std::expected<PowPolicy, PowClaimError> PowPolicy::build(const DifficultyPresets& presets) {
  if (auto r = presets.relay_handshake.validate(); !r) return invalid("relay handshake difficulty is invalid: " + r.error());
  if (auto r = presets.client_handshake.validate(); !r) {
    return invalid("client handshake difficulty is invalid: " + r.error());
  }
  PowPolicy policy;
  policy.relay_handshake_ = presets.relay_handshake;
  policy.client_handshake_ = presets.client_handshake;
  if (presets.cmd_difficulty) {
    for (const auto& [key, rule] : *presets.cmd_difficulty) {
      auto command = parse_command(key);
      if (!command) return invalid(fmt::format("command key '{}' is not a valid u16", key));
      if (rule.kind == DifficultyRule::Kind::Fixed) {
        if (auto r = rule.fixed.validate(); !r) {
          return invalid(fmt::format("command {} fixed difficulty is invalid: {}", *command, r.error()));
        }
      }
      if (!policy.rules_.emplace(*command, rule).second) {
        return invalid(fmt::format("command {} has duplicate configured rules", *command));
      }
    }
  }
  return policy;
}

std::expected<std::optional<Difficulty>, PowClaimError> PowPolicy::resolve(
    std::uint16_t command, std::optional<Role> role, std::optional<Difficulty> supplied) const {
  if (command == kHandshakeCommand) {
    if (!role) {
      return std::unexpected(PowClaimError{PowClaimError::Kind::HandshakeRoleRequired});
    }
    return *role == Role::Relay ? relay_handshake_ : client_handshake_;
  }
  auto it = rules_.find(command);
  if (it == rules_.end()) return std::nullopt;
  switch (it->second.kind) {
    case DifficultyRule::Kind::Fixed: return it->second.fixed;
    case DifficultyRule::Kind::Dynamic:
      if (!supplied) return std::nullopt;
      if (auto r = supplied->validate(); !r) {
        return std::unexpected(PowClaimError{PowClaimError::Kind::InvalidDynamic,
                                             fmt::format("command {} dynamic difficulty is invalid: {}", command, r.error())});
      }
      return supplied;
    case DifficultyRule::Kind::None: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace relay_lib::pow::policy
