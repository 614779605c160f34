// UploadBudget: one registered identity's upload pacing. It keeps every relay connection's
// current assignment and enforces the effective policy (the smallest rate, the smallest work
// quantum) through an emission gate of its own, whose byte credit paces the identity's managed
// emissions. The gate is unlimited until a relay assigns a rate, and again once the last one
// withdraws.
//
//   auto budget = std::make_shared<upload_pacing::UploadBudget>();
//   budget->apply_assignment(connection, PacingPolicy{500'000, 65'536});
//   auto reservation = co_await budget->gate().admit(size, deadline, std::nullopt);
//
// The budget's mutex is taken before the gate's lock (the policy is installed while it is held);
// the INFO "Effective bandwidth policy changed" is logged after it is released.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/rt/clock.h"
#include "common/uuid.h"
#include "relay_lib/transport/emission_gate.h"
#include "vantor_client_lib/application.h"
#include "vantor_client_lib/client/pacing/effective_policy.h"

namespace vantor_client_lib::client::upload_pacing {

class UploadBudget final : public UploadPacing {
 public:
  explicit UploadBudget(std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady());

  // One relay connection's assignment, or none when it assigns no rate (withdrawn, closed).
  void apply_assignment(std::uint64_t relay_connection, std::optional<PacingPolicy> assignment) override;
  // (policy revision, effective rate in bytes per second or 0), read under the budget's lock.
  std::pair<std::uint64_t, std::uint64_t> snapshot() const override;

  const relay_lib::transport::emission_gate::EmissionGate& gate() const { return gate_; }
  const common::uuid::Uuid& budget_id() const { return budget_id_; }
  std::optional<PacingPolicy> effective() const;

 private:
  relay_lib::transport::emission_gate::EmissionGate gate_;
  const common::uuid::Uuid budget_id_;
  mutable std::mutex mutex_;
  pacing::EffectivePolicy policy_;
};

}  // namespace vantor_client_lib::client::upload_pacing
