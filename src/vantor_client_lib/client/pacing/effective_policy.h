// EffectivePolicy: the relays' current assignments to one pacing budget and the policy they
// amount to: the smallest assigned rate and, separately, the smallest assigned work quantum among
// the relay connections that assign one. A plain value; the budget that holds it guards it.
//
//   pacing::EffectivePolicy policy;
//   if (policy.apply(connection, PacingPolicy{500'000, 65'536})) use(policy.effective());
//
// The revision counts changes of the effective policy over the budget's life and stays at its
// largest value once it reaches it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/uuid.h"
#include "vantor_client_lib/application.h"

namespace vantor_client_lib::client::pacing {

class EffectivePolicy {
 public:
  // Records one relay connection's assignment (none: it assigns no rate). True when the
  // effective policy changed; the revision has then advanced.
  bool apply(std::uint64_t relay_connection, std::optional<PacingPolicy> assignment);
  std::optional<PacingPolicy> effective() const { return effective_; }
  std::uint64_t revision() const { return revision_; }
  std::size_t relays() const { return assignments_.size(); }
  // Only for a test of the revision's saturation.
  void set_revision_for_test(std::uint64_t revision) { revision_ = revision; }

 private:
  std::unordered_map<std::uint64_t, PacingPolicy> assignments_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> rate_index_;     // (rate, relay connection)
  std::set<std::pair<std::uint32_t, std::uint64_t>> quantum_index_;  // (quantum, relay connection)
  std::optional<PacingPolicy> effective_;
  std::uint64_t revision_ = 0;
};

// INFO "Effective bandwidth policy changed" on the throughput diagnostics target, logged by a
// budget after it released its lock.
void log_policy_change(std::string_view direction, const common::uuid::Uuid& budget_id, std::uint64_t revision,
                       std::optional<PacingPolicy> effective);

}  // namespace vantor_client_lib::client::pacing
