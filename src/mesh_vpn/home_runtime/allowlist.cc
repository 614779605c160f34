#include "mesh_vpn/home_runtime/allowlist.h"

#include <algorithm>
#include <array>
#include <vector>

#include "common/random.h"
#include "common/rt/select.h"
#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "relay_lib/access_control.h"

namespace mesh_vpn::home_runtime {
namespace {

namespace asio = boost::asio;

VpnError channel_closed() { return VpnError::state("Ostrevane device registry change channel closed"); }
VpnError lock_closed() { return VpnError::state("Ostrevane device allowlist lock closed"); }

// A session the allowlist did not admit: a Home session admitted by the access password.
bool exempt(const admission::ClientLease& lease) { return lease.home && lease.home->password_admitted(); }

// Installs `policy` as the run's allowlist and retires what it no longer admits, under the
// allowlist lock, then the lease table lock.
asio::awaitable<void> install(admission::AdmissionState& run, admission::DeviceAllowlist policy) {
  {
    auto allowlist = co_await run.device_allowlist.write();
    auto table = co_await run.leases.write();
    *allowlist = policy;
    std::vector<admission::LeaseHandle> refused;
    for (const auto& [identity, lease] : table->by_identity) {
      if (!exempt(*lease) && !admission::allowlist_admits(policy, identity)) refused.push_back(lease);
    }
    for (const auto& lease : refused) {
      // Not current from now on, whoever still holds the handle (the directory's next rebuild).
      lease->last_activity.store(admission::kNoActivity, std::memory_order_release);
      admission::retire_session(*table, lease);
    }
    table.release();
    allowlist.release();
  }
  // Once per installation: watchers see the new allowlist, and the Home lifecycle finishes any
  // retired session on the packet device.
  run.notify_changed();
}

}  // namespace

common::rt::Semaphore& allowlist_lock(const HomeHostRuntime& runtime) { return *runtime.operation_locks[kAllowlistLock]; }

asio::awaitable<common::Result<bool, VpnError>> apply_device_allowlist(const HomeHostRuntime& runtime,
                                                                      admission::AdmissionState& run,
                                                                      std::optional<EnrollingDevice> enrolling,
                                                                      bool enabled) {
  // A Home run has no switch that lets its allowlist open.
  if (!enabled) co_return std::unexpected(VpnError::security("Device allowlist cannot be disabled"));
  const std::shared_ptr<DeviceRegistry> registry = runtime.device_registry;
  if (!registry) co_return std::unexpected(channel_closed());
  for (;;) {
    const ApprovedIdentities approved = registry->approved_identities();
    std::vector<std::string> list = *approved.identities;
    if (enrolling) {
      const auto entry = registry->lookup(enrolling->identity);
      if (!entry || entry->pairing_id != enrolling->pairing_id ||
          entry->confirmation_request_id != enrolling->confirmation_request_id) {
        co_return false;
      }
      auto at = std::lower_bound(list.begin(), list.end(), enrolling->identity);
      if (at == list.end() || *at != enrolling->identity) list.insert(at, enrolling->identity);
    }
    auto identities = config::AppConfig::whitelist_identities(std::move(list));
    if (!identities) co_return std::unexpected(std::move(identities.error()));
    admission::DeviceAllowlist policy = relay_lib::access_control::vpn_device_policy(std::move(*identities), enabled);
    co_await install(run, std::move(policy));
    // A change committed meanwhile may be missing from what was installed: once more.
    if (registry->revision() == approved.revision) co_return true;
  }
}

asio::awaitable<common::Result<void, VpnError>> update_device_allowlist(const HomeHostRuntime& runtime,
                                                                       admission::AdmissionState& run) {
  const std::shared_ptr<common::rt::Semaphore> lock = runtime.operation_locks[kAllowlistLock];
  if (!lock) co_return std::unexpected(lock_closed());
  auto permit = co_await lock->acquire();
  if (!permit) co_return std::unexpected(lock_closed());
  auto applied = co_await apply_device_allowlist(runtime, run, std::nullopt, true);
  permit->release();
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  co_return common::Result<void, VpnError>{};
}

asio::awaitable<common::Result<void, VpnError>> allowlist_task(std::shared_ptr<HomeHostRuntime> runtime,
                                                              std::shared_ptr<admission::AdmissionState> run,
                                                              common::rt::CancellationToken token) {
  if (!runtime->device_registry) co_return std::unexpected(channel_closed());
  // The task follows the registry without keeping it: once the runtime lets it go, the channel
  // counts as closed.
  const std::weak_ptr<DeviceRegistry> registry = runtime->device_registry;
  const std::shared_ptr<const common::rt::Watch<std::uint64_t>> changes = runtime->device_registry->change_channel();
  std::uint64_t registry_seen = changes->snapshot().second;
  const std::shared_ptr<PairingHost> pairing = runtime->pairing;

  auto apply = [&] { return update_device_allowlist(*runtime, *run); };
  if (auto started = co_await apply(); !started) co_return started;

  for (;;) {
    // Armed before anything is looked at, so that a pairing change from now on is not missed.
    std::optional<common::rt::Notify::Waiter> pairing_change;
    if (pairing) pairing_change.emplace(pairing->changed.waiter());
    const std::array<bool, 4> ready{token.is_cancelled(), registry.expired(),
                                    changes->snapshot().second != registry_seen,
                                    pairing_change && pairing_change->notified()};
    if (std::none_of(ready.begin(), ready.end(), [](bool r) { return r; })) {
      // Named before the co_await: a temporary in a co_await's arguments is destroyed twice by
      // this compiler.
      auto cancelled = token.cancelled();
      if (pairing_change) {
        auto registry_change = changes->changed(registry_seen);
        auto pairing_wait = pairing_change->wait();
        auto changed = common::rt::select_random(std::move(registry_change), std::move(pairing_wait));
        co_await common::rt::select_random(std::move(cancelled), std::move(changed));
      } else {
        auto changed = changes->changed(registry_seen);
        co_await common::rt::select_random(std::move(cancelled), std::move(changed));
      }
      // What woke the wait is looked at with a waiter armed afresh; a pairing change that woke
      // it has left its stored wake-up for that waiter.
      if (pairing_change && pairing_change->notified()) {
        if (runtime->status) runtime->status->notify_observer();
      }
      continue;
    }
    // Of the events ready at once, any may go first.
    std::size_t chosen = static_cast<std::size_t>(common::random::u64() % ready.size());
    while (!ready[chosen]) chosen = (chosen + 1) % ready.size();
    switch (chosen) {
      case 0:
        co_return common::Result<void, VpnError>{};
      case 1:
        co_return std::unexpected(channel_closed());
      case 2: {
        // Changes that came during the last application are all covered by this one.
        registry_seen = changes->snapshot().second;
        if (registry.expired()) co_return std::unexpected(channel_closed());
        if (auto applied = co_await apply(); !applied) co_return applied;
        if (runtime->status) runtime->status->notify_observer();
        break;
      }
      default:
        if (runtime->status) runtime->status->notify_observer();
        break;
    }
  }
}

}  // namespace mesh_vpn::home_runtime
