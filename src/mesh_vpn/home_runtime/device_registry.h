// The running device registry of a Home host: its devices and the pending replacements that are
// still to be confirmed, shared by the Home modules. It keeps them in the two registry files of
// the Home state directory (storage/device_registry.h reads and writes those).
//
//   auto registry = home_runtime::DeviceRegistry::create(host, state_dir, std::move(devices), {});
//   auto [revision, allowlist] = (*registry)->approved_identities();   // confirmed devices, key order
//   auto next = (*registry)->register_pending(registration);          // blocking: writes a file
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/rt/watch.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/storage/device_registry.h"

namespace mesh_vpn::home_runtime {

// One device entry of the registry (the registry files' own record).
using DeviceRegistration = storage::device_registry::RegisteredDevice;
using PairingIdentifier = std::array<std::uint8_t, 16>;

// Devices (or pending replacements) indexed by client identity; the index order is the
// registry's key order.
using DeviceIndex = std::map<std::string, DeviceRegistration>;

// What the registry shows at one revision: one entry per device in key order, a pending
// replacement standing in for the device it replaces.
struct DeviceRegistryView {
  std::shared_ptr<const std::vector<DeviceRegistration>> devices;
  std::uint64_t revision = 0;
  bool has_pending = false;  // a registration (or replacement) still awaits confirmation
};

// The confirmed identities at one revision, in key order (pending replacements do not count).
struct ApprovedIdentities {
  std::uint64_t revision = 0;
  std::shared_ptr<const std::vector<std::string>> identities;
};

// The most devices a Home host registers.
inline constexpr std::size_t kMaxRegisteredDevices = 128;

class DeviceRegistry {
 public:
  // `Security` "Ostrevane device registry is invalid" when either set cannot be written as a
  // registry file of this host.
  static common::Result<std::shared_ptr<DeviceRegistry>, VpnError> create(
      std::string host_identity, std::filesystem::path state_directory, DeviceIndex devices,
      DeviceIndex pending_replacements);

  const std::string& host_identity() const { return host_identity_; }
  const std::filesystem::path& state_directory() const { return state_directory_; }

  // Reads: copies (or the shared lists) taken under the read lock.
  // The pending replacement of `identity` if it has one, else its registration, else none.
  std::optional<DeviceRegistration> lookup(const std::string& identity) const;
  ApprovedIdentities approved_identities() const;
  DeviceIndex devices() const;
  DeviceIndex pending_replacements() const;
  DeviceRegistryView view() const;
  std::uint64_t revision() const;
  // The revision, published after every committed change (while the write lock is still held,
  // so a reader woken by it sees at least that revision).
  common::rt::Watch<std::uint64_t>& changes() const { return *changes_; }
  // The same channel as a handle that outlives the registry: a follower that holds only this
  // (and a weak reference to the registry) is woken when the registry goes, and then finds it
  // gone.
  std::shared_ptr<const common::rt::Watch<std::uint64_t>> change_channel() const { return changes_; }
  ~DeviceRegistry();
  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  // Changes. Each one holds the write lock for its whole run, file writes included: they block,
  // and callers run them on the blocking pool. The files are written from copies; memory takes
  // the copies, the revision advances by one and is published only when every write succeeded.
  // A failed write returns the writer's error (`Io` when the state directory cannot be made,
  // `Security` "Ostrevane device registry is invalid" for content the file refuses) and leaves
  // memory as it was. Calls that change nothing write nothing and keep the revision.

  // Stores `registration` unconfirmed: a replacement pending beside a confirmed device, else the
  // device's (new or replaced) registration. The revision after the call; `State` "Ostrevane
  // device capacity is exhausted" for a new identity when 128 devices are registered.
  common::Result<std::uint64_t, VpnError> register_pending(DeviceRegistration registration);
  // Confirms the pending registration (or replacement) of `identity` carrying both identifiers.
  // `State` "pending Ostrevane device disappeared" when the identity is not registered,
  // `Security` "device confirmation does not match the pending registration" for other identifiers.
  common::Result<std::uint64_t, VpnError> confirm(const std::string& identity, const PairingIdentifier& pairing_id,
                                                  const PairingIdentifier& confirmation_request_id);
  // Removes the device (and its pending replacement) when its registered entry carries
  // `pairing_id`; false otherwise.
  common::Result<bool, VpnError> withdraw(const std::string& identity, const PairingIdentifier& pairing_id);
  // Removes the device and its pending replacement; false when it is not registered.
  common::Result<bool, VpnError> remove(const std::string& identity);
  // Drops every registration and replacement awaiting confirmation; false when there is none.
  common::Result<bool, VpnError> discard_pending();

 private:
  DeviceRegistry(std::string host_identity, std::filesystem::path state_directory, DeviceIndex devices,
                 DeviceIndex pending_replacements);
  const DeviceRegistration* current(const std::string& identity) const;  // lock held
  common::Result<void, VpnError> write_devices(const DeviceIndex& devices) const;
  common::Result<void, VpnError> write_replacements(const DeviceIndex& replacements) const;
  // Installs the maps, rebuilds the shared lists, advances and publishes the revision; the write
  // lock is held.
  std::uint64_t commit(DeviceIndex devices, DeviceIndex replacements);
  void rebuild();
  // Removes a registered device and its replacement; the write lock is held.
  common::Result<bool, VpnError> erase(const std::string& identity);

  const std::string host_identity_;
  const std::filesystem::path state_directory_;
  mutable std::shared_mutex mutex_;
  DeviceIndex devices_;
  DeviceIndex pending_replacements_;
  std::set<std::string> pending_;
  std::uint64_t revision_ = 0;
  std::shared_ptr<const std::vector<DeviceRegistration>> view_;
  std::shared_ptr<const std::vector<std::string>> approved_;
  const std::shared_ptr<common::rt::Watch<std::uint64_t>> changes_ =
      std::make_shared<common::rt::Watch<std::uint64_t>>(0);
};

}  // namespace mesh_vpn::home_runtime
