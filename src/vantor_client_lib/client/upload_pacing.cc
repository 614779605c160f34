#include "vantor_client_lib/client/upload_pacing.h"

namespace vantor_client_lib::client::upload_pacing {

UploadBudget::UploadBudget(std::shared_ptr<common::rt::Clock> clock)
    : gate_(std::move(clock)), budget_id_(common::uuid::random_v4()) {}

void UploadBudget::apply_assignment(std::uint64_t relay_connection, std::optional<PacingPolicy> assignment) {
  std::optional<PacingPolicy> effective;
  std::uint64_t revision = 0;
  {
    std::lock_guard lock(mutex_);
    if (!policy_.apply(relay_connection, assignment)) return;
    effective = policy_.effective();
    revision = policy_.revision();
    if (effective) {
      gate_.set_policy(true, effective->bytes_per_second, effective->work_quantum_bytes);
    } else {
      gate_.set_policy(false, 0, 0);
    }
  }
  pacing::log_policy_change("upload", budget_id_, revision, effective);
}

std::pair<std::uint64_t, std::uint64_t> UploadBudget::snapshot() const {
  std::lock_guard lock(mutex_);
  const auto effective = policy_.effective();
  return {policy_.revision(), effective ? effective->bytes_per_second : 0};
}

std::optional<PacingPolicy> UploadBudget::effective() const {
  std::lock_guard lock(mutex_);
  return policy_.effective();
}

}  // namespace vantor_client_lib::client::upload_pacing
