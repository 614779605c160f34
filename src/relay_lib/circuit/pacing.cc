#include "relay_lib/circuit/pacing.h"

#include <cmath>
#include <mutex>

#include "relay_lib/circuit/manager.h"

namespace relay_lib::circuit::pacing {
namespace {

std::optional<double>& rate_of(CircuitManager::WorkRate& rate, bool express) {
  return express ? rate.express_secs_per_unit : rate.argon2_secs_per_unit;
}

}  // namespace

void record_rate_sample(CircuitManager& manager, const pow::difficulty::Difficulty& difficulty, common::Duration elapsed) {
  const double units = difficulty.expected_work();
  if (units == 0) return;
  const double sample = (static_cast<double>(elapsed.secs()) + elapsed.subsec_nanos() / 1'000'000'000.0) / units;
  std::lock_guard lock(manager.work_rate.mutex);
  auto& entry = rate_of(manager.work_rate, difficulty.express);
  entry = entry ? *entry + (sample - *entry) * 0.125 : sample;
}

std::optional<common::Duration> estimate_proof_time(CircuitManager& manager, const pow::difficulty::Difficulty& difficulty) {
  double estimate = 0;
  {
    std::lock_guard lock(manager.work_rate.mutex);
    const auto& entry = rate_of(manager.work_rate, difficulty.express);
    if (!entry) return std::nullopt;
    estimate = *entry * difficulty.expected_work();
  }
  if (!(estimate >= 0) || estimate >= 18446744073709551616.0) return std::nullopt;
  const double secs = std::floor(estimate);
  const double nanos = std::round((estimate - secs) * 1e9);
  return common::Duration(static_cast<std::uint64_t>(secs), 0).saturating_add(common::Duration::from_nanos(static_cast<std::uint64_t>(nanos)));
}

}  // namespace relay_lib::circuit::pacing
