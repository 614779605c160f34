#include "vantor_client_lib/client/pacing/effective_policy.h"

#include <limits>
#include <string>

#include "common/log.h"

namespace vantor_client_lib::client::pacing {

bool EffectivePolicy::apply(std::uint64_t relay_connection, std::optional<PacingPolicy> assignment) {
  const auto old = assignments_.find(relay_connection);
  if (old == assignments_.end() && !assignment) return false;
  if (old != assignments_.end() && assignment && old->second == *assignment) return false;
  if (old != assignments_.end()) {
    rate_index_.erase({old->second.bytes_per_second, relay_connection});
    quantum_index_.erase({old->second.work_quantum_bytes, relay_connection});
    assignments_.erase(old);
  }
  if (assignment) {
    assignments_.emplace(relay_connection, *assignment);
    rate_index_.emplace(assignment->bytes_per_second, relay_connection);
    quantum_index_.emplace(assignment->work_quantum_bytes, relay_connection);
  }
  std::optional<PacingPolicy> candidate;
  if (!rate_index_.empty()) candidate = PacingPolicy{rate_index_.begin()->first, quantum_index_.begin()->first};
  if (candidate == effective_) return false;
  effective_ = candidate;
  if (revision_ != std::numeric_limits<std::uint64_t>::max()) ++revision_;
  return true;
}

void log_policy_change(std::string_view direction, const common::uuid::Uuid& budget_id, std::uint64_t revision,
                       std::optional<PacingPolicy> effective) {
  common::log::info("vantor_client_lib::throughput_diagnostics", "Effective bandwidth policy changed",
                    {{"direction", direction},
                     {"budget_id", common::uuid::to_string(budget_id)},
                     {"policy_revision", revision},
                     {"effective_bytes_per_second",
                      effective ? std::to_string(effective->bytes_per_second) : std::string("none")},
                     {"work_quantum_bytes", effective ? effective->work_quantum_bytes : 0u}});
}

}  // namespace vantor_client_lib::client::pacing
