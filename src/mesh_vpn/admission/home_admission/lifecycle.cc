#include "mesh_vpn/admission/home_admission/lifecycle.h"

#include <optional>

#include "common/rt/select.h"

namespace mesh_vpn::admission::home_admission::lifecycle {

using common::rt::Clock;

boost::asio::awaitable<common::Result<void, VpnError>> check_lease_current(AdmissionState& state, LeaseHandle lease) {
  auto stale = [] { return std::unexpected(VpnError::security("Home lease is no longer current")); };
  auto table = co_await state.leases.read();
  auto found = table->by_identity.find(lease->identity);
  if (found == table->by_identity.end() || found->second != lease) co_return stale();
  const std::uint64_t last = lease->last_activity.load(std::memory_order_acquire);
  if (last == kNoActivity) co_return stale();
  const std::uint64_t now = state.clock_millis();
  const std::uint64_t idle = now > last ? now - last : 0;
  if (idle >= lease->window()) co_return stale();
  if (lease->home) {
    if (auto valid = lease->home->authorization()->revalidate(); !valid) co_return std::unexpected(std::move(valid.error()));
  }
  co_return common::Result<void, VpnError>{};
}

boost::asio::awaitable<void> retire_all(AdmissionState& state) {
  auto table = co_await state.leases.write();
  admission::retire_all(*table);
  state.notify_changed();
}

boost::asio::awaitable<std::vector<LeaseHandle>> retire_expired(AdmissionState& state) {
  auto policy = co_await state.host_access_policy.write();
  auto table = co_await state.leases.write();
  if (policy->has_value() && (*policy)->valid_until <= state.clock->now()) {
    policy->reset();
    admission::retire_all(*table);
  }
  if (expire_idle_leases(*table, state.clock_millis())) state.notify_changed();
  std::vector<LeaseHandle> pending;
  pending.reserve(table->retired_sessions.size());
  for (const auto& [id, lease] : table->retired_sessions) pending.push_back(lease);
  co_return pending;
}

boost::asio::awaitable<void> forget_retired(AdmissionState& state, LeaseHandle lease) {
  if (!lease->home) co_return;
  const auto key = lease->home->session_id().bytes();
  auto table = co_await state.leases.write();
  auto found = table->retired_sessions.find(key);
  if (found != table->retired_sessions.end() && found->second == lease) table->retired_sessions.erase(found);
}

boost::asio::awaitable<void> wait_until_due(AdmissionState& state) {
  auto waiter = state.changed.waiter();
  std::optional<Clock::Instant> policy_deadline;
  {
    auto policy = co_await state.host_access_policy.read();
    if (policy->has_value()) policy_deadline = (*policy)->valid_until;
  }
  std::optional<Clock::Instant> lease_deadline;
  {
    auto table = co_await state.leases.read();
    if (!table->retired_sessions.empty()) co_return;
    if (!table->expiry_queue.empty()) {
      const std::uint64_t ms = table->expiry_queue.begin()->first.first;
      const auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::Instant::max() - state.start).count();
      lease_deadline = static_cast<std::uint64_t>(max_ms) <= ms ? Clock::Instant::max()
                                                                : state.start + std::chrono::milliseconds(ms);
    }
  }
  std::optional<Clock::Instant> due = policy_deadline;
  if (lease_deadline && (!due || *lease_deadline < *due)) due = lease_deadline;
  if (!due) {
    co_await waiter.wait();
    co_return;
  }
  auto sleep = state.clock->sleep_until(*due);
  auto signalled = waiter.wait();
  (void)co_await common::rt::select_random(std::move(sleep), std::move(signalled));
}

}  // namespace mesh_vpn::admission::home_admission::lifecycle
