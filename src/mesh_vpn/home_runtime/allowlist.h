// The device allowlist of a Home host's VPN run, kept in step with the device registry: the
// confirmed devices (and a device being enrolled) are the only keys the run admits, and admitted
// sessions of other devices are retired when the allowlist changes.
//
//   co_await home_runtime::update_device_allowlist(*runtime, *run);   // the registry's own list
//
//   // Enrollment keeps the device it confirms reachable, holding the lock across the confirmation:
//   auto permit = co_await home_runtime::allowlist_lock(*runtime).acquire();
//   auto applied = co_await home_runtime::apply_device_allowlist(*runtime, *run, enrolling, true);
//
//   // One of the workers of an attached run: applies at start and after every registry change.
//   co_return co_await home_runtime::allowlist_task(runtime, run, token);
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/semaphore.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/home_runtime/device_registry.h"

namespace mesh_vpn::admission {
class AdmissionState;
}

namespace mesh_vpn::home_runtime {

class HomeHostRuntime;

// The device that enrollment is confirming: kept reachable while it waits for confirmation.
struct EnrollingDevice {
  std::string identity;
  PairingIdentifier pairing_id{};
  PairingIdentifier confirmation_request_id{};
};

// Which of the Home runtime's operation locks is the allowlist lock.
inline constexpr std::size_t kAllowlistLock = 0;
// The allowlist lock: whoever applies the allowlist holds its one permit for the whole
// application, so applications never interleave.
common::rt::Semaphore& allowlist_lock(const HomeHostRuntime& runtime);

// Rebuilds the run's device allowlist from the registry's confirmed devices (plus `enrolling`),
// with the key allowlist in force and every other list off, and retires the admitted sessions it
// no longer admits (password-admitted Home sessions are not the allowlist's to end): their
// authorization is revoked and their lease stops being current at once. The run's admission
// change is signalled once per installation, whether or not a session was retired. Repeats
// while the registry revision moved during the application. The caller holds the allowlist lock
// and keeps the run alive. True once applied; false only when `enrolling` is given and the
// registry no longer holds it with both identifiers (then nothing is installed). `Security`
// "Device allowlist cannot be disabled" for `enabled` false (a Home run keeps its allowlist on);
// an identity the allowlist refuses ends it with the configuration check's error.
boost::asio::awaitable<common::Result<bool, VpnError>> apply_device_allowlist(const HomeHostRuntime& runtime,
                                                                               admission::AdmissionState& run,
                                                                               std::optional<EnrollingDevice> enrolling,
                                                                               bool enabled);

// The registry's own allowlist (no enrolling device), applied under the allowlist lock; `State`
// "Ostrevane device allowlist lock closed" when the lock is gone, else what the application gives.
boost::asio::awaitable<common::Result<void, VpnError>> update_device_allowlist(const HomeHostRuntime& runtime,
                                                                              admission::AdmissionState& run);

// Applies the allowlist once at start (the observer is not told), then again after every registry
// change (the runtime observer told after each), and tells the observer of every pairing change.
// Success when `token` is cancelled; an application's error; `State` "Ostrevane device registry
// change channel closed" once the registry is gone.
boost::asio::awaitable<common::Result<void, VpnError>> allowlist_task(std::shared_ptr<HomeHostRuntime> runtime,
                                                                       std::shared_ptr<admission::AdmissionState> run,
                                                                       common::rt::CancellationToken token);

}  // namespace mesh_vpn::home_runtime
