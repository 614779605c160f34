#include "relay_lib/pow/policy.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/kind_table.h"
#include "common/result.h"

namespace relay_lib::pow::policy {

namespace kind_table = common::kind_table;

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

namespace {

using ClaimKind = PowClaimError::Kind;
constexpr kind_table::Entry<ClaimKind> kClaimKinds[] = {
    {ClaimKind::InvalidPolicy, "InvalidPolicy", "invalid configured proof-of-work policy: "},
    {ClaimKind::InvalidClaim, "InvalidClaim", "invalid claimed proof-of-work difficulty: "},
    {ClaimKind::HandshakeRoleRequired, "HandshakeRoleRequired", "handshake role is required for the handshake command"},
    {ClaimKind::ModeMismatch, "ModeMismatch", "proof-of-work mode differs from the required policy"},
    {ClaimKind::HashLengthBelowMinimum, "HashLengthBelowMinimum", "claimed proof-of-work hash length "},
    {ClaimKind::WorkBelowMinimum, "WorkBelowMinimum", "claimed proof-of-work "},
    {ClaimKind::CostAboveCeiling, "CostAboveCeiling", "claimed proof-of-work cost "},
};
static_assert(kind_table::complete(kClaimKinds, ClaimKind::CostAboveCeiling));

}  // namespace

std::string PowClaimError::text() const {
  auto out = kind_table::text(kClaimKinds, kind);
  switch (kind) {
    case Kind::InvalidPolicy:
    case Kind::InvalidClaim: return out + detail;
    case Kind::HashLengthBelowMinimum:
    case Kind::WorkBelowMinimum: return out + work_text(claimed) + " is below required " + work_text(required);
    case Kind::CostAboveCeiling: return out + work_text(claimed) + " is above the ceiling " + work_text(required);
    default: return out;
  }
}

std::string PowClaimError::debug() const {
  auto name = kind_table::name(kClaimKinds, kind);
  switch (kind) {
    case Kind::InvalidPolicy:
    case Kind::InvalidClaim: return kind_table::name_of_carrying(kClaimKinds, kind, kind_table::quoted(detail));
    case Kind::HashLengthBelowMinimum:
    case Kind::WorkBelowMinimum: return name + " { claimed: " + work_text(claimed) + ", required: " + work_text(required) + " }";
    case Kind::CostAboveCeiling: return name + " { claimed: " + work_text(claimed) + ", ceiling: " + work_text(required) + " }";
    default: return name;
  }
}

common::Result<void, PowClaimError> check_claim(const Difficulty& claimed, const std::optional<Difficulty>& wanted,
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

common::Result<PowPolicy, PowClaimError> PowPolicy::build(const DifficultyPresets& presets) {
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

common::Result<Difficulty, PowClaimError> combine(const Difficulty& first, const Difficulty& second) {
  if (first.express != second.express) return std::unexpected(PowClaimError{PowClaimError::Kind::ModeMismatch});
  Difficulty chosen = first.work() < second.work() ? second : first;
  chosen.hash_len_chars = std::max(first.hash_len_chars, second.hash_len_chars);
  return chosen;
}

Difficulty minimum_difficulty(bool express) {
  return {.express = express, .t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 1, .hash_len_chars = 32};
}

common::Result<Difficulty, PowClaimError> PowPolicy::required_difficulty(std::uint16_t command, std::optional<Role> role,
                                                                      std::optional<Difficulty> dynamic) const {
  std::optional<Difficulty> preset;
  if (command == kHandshakeCommand) {
    if (!role) return std::unexpected(PowClaimError{PowClaimError::Kind::HandshakeRoleRequired});
    preset = *role == Role::Relay ? relay_handshake_ : client_handshake_;
  }
  auto with_preset = [&](const Difficulty& d) -> common::Result<Difficulty, PowClaimError> {
    return preset ? combine(*preset, d) : d;
  };
  common::Result<Difficulty, PowClaimError> candidate = preset.value_or(minimum_difficulty(true));
  if (auto it = rules_.find(command); it != rules_.end()) {
    const DifficultyRule& rule = it->second;
    if (rule.kind == DifficultyRule::Kind::Fixed) {
      candidate = with_preset(rule.fixed);
    } else if (rule.kind == DifficultyRule::Kind::Dynamic && dynamic) {
      if (auto r = dynamic->validate(); !r) {
        return invalid(fmt::format("command {} dynamic difficulty is invalid: {}", command, r.error()));
      }
      candidate = with_preset(*dynamic);
    }
  }
  if (!candidate) return candidate;
  Difficulty d = *candidate;
  d.hash_len_chars = std::max<std::uint8_t>(d.hash_len_chars, 32);
  const Difficulty floor = minimum_difficulty(d.express);
  if (d.work() <= floor.work()) {
    Difficulty raised = floor;
    raised.hash_len_chars = d.hash_len_chars;
    d = raised;
  }
  return d;
}

common::Result<Difficulty, PowClaimError> PowPolicy::sending_difficulty(std::uint16_t command, std::optional<Role> role,
                                                                     std::optional<Difficulty> dynamic,
                                                                     const Difficulty& base) const {
  if (auto r = base.validate(); !r) return std::unexpected(PowClaimError{PowClaimError::Kind::InvalidClaim, r.error()});
  auto required = required_difficulty(command, role, dynamic);
  if (!required || required->express != base.express) return required;
  return combine(base, *required);
}

common::Result<void, PowClaimError> PowPolicy::check_claim(const Difficulty& claimed, std::uint16_t command,
                                                          std::optional<Role> role, std::optional<Difficulty> dynamic,
                                                          const ClaimLimits& limits) const {
  if (auto r = claimed.validate(); !r) return std::unexpected(PowClaimError{PowClaimError::Kind::InvalidClaim, r.error()});
  auto required = required_difficulty(command, role, dynamic);
  if (!required) return std::unexpected(std::move(required.error()));
  return policy::check_claim(claimed, *required, limits);
}

bool exceeds_mining_limit(const Difficulty& d) {
  return !d.express && static_cast<std::uint64_t>(d.t_cost) * d.m_cost > kMiningCostLimit;
}

}  // namespace relay_lib::pow::policy
