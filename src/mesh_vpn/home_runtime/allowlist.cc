#include "mesh_vpn/home_runtime/allowlist.h"

#include <algorithm>
#include <vector>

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
      admission::end_device_lease(*lease);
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

  // Stands in for the pairing changes where there is no pairing host: a branch that never ends.
  common::rt::Notify no_pairing;
  for (;;) {
    // Armed before anything is looked at, so that a pairing change from now on is not missed.
    auto pairing_change = pairing ? pairing->changed.waiter() : no_pairing.waiter();
    // One fair race of the four: of the events ready at once, each goes first as often. The
    // registry's release has no wake-up of its own; it is looked at whenever the race looks.
    namespace arm = common::rt::arm;
    auto raced = common::rt::first_of(
        common::rt::Race::Fair, arm::cancelled(token),
        arm::when([&] { return changes->change_waiter(); }, [&] { return registry.expired(); }),
        arm::when([&] { return changes->change_waiter(); }, [&] { return changes->snapshot().second != registry_seen; }),
        arm::notified(pairing_change));
    const std::size_t chosen = (co_await std::move(raced)).index();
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
