// The running device registry of a Home host: its devices and the pending replacements that are
// still to be confirmed, shared by the Home modules. It keeps them in the two registry files of
// the Home state directory (storage/device_registry.h reads and writes those).
//
//   auto registry = home_runtime::DeviceRegistry::create(host, state_dir, std::move(devices), {});
//   auto allowlist = (*registry)->approved_identities();   // confirmed devices, key order
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/rt/watch.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/storage/device_registry.h"

namespace mesh_vpn::home_runtime {

// Devices (or pending replacements) indexed by client identity; the index order is the
// registry's key order.
using DeviceIndex = std::map<std::string, storage::device_registry::RegisteredDevice>;

// What the registry shows at one revision: one entry per device in key order, a pending
// replacement standing in for the device it replaces.
struct DeviceRegistryView {
  std::shared_ptr<const std::vector<storage::device_registry::RegisteredDevice>> devices;
  std::uint64_t revision = 0;
  bool has_pending = false;  // a registration (or replacement) still awaits confirmation
};

class DeviceRegistry {
 public:
  // `Security` "Ostrevane device registry is invalid" when either set cannot be written as a
  // registry file of this host.
  static common::Result<std::shared_ptr<DeviceRegistry>, VpnError> create(
      std::string host_identity, std::filesystem::path state_directory, DeviceIndex devices,
      DeviceIndex pending_replacements);

  const std::string& host_identity() const { return host_identity_; }
  const std::filesystem::path& state_directory() const { return state_directory_; }
  // Copies taken under the read lock.
  std::vector<std::string> approved_identities() const;
  DeviceIndex devices() const;
  DeviceIndex pending_replacements() const;
  DeviceRegistryView view() const;
  std::uint64_t revision() const;
  // The revision, published after every committed change.
  common::rt::Watch<std::uint64_t>& changes() const { return *changes_; }

 private:
  DeviceRegistry(std::string host_identity, std::filesystem::path state_directory, DeviceIndex devices,
                 DeviceIndex pending_replacements);
  const std::string host_identity_;
  const std::filesystem::path state_directory_;
  mutable std::shared_mutex mutex_;
  DeviceIndex devices_;
  DeviceIndex pending_replacements_;
  std::uint64_t revision_ = 0;
  std::shared_ptr<const std::vector<storage::device_registry::RegisteredDevice>> view_;
  bool has_pending_ = false;
  const std::shared_ptr<common::rt::Watch<std::uint64_t>> changes_ =
      std::make_shared<common::rt::Watch<std::uint64_t>>(0);
};

}  // namespace mesh_vpn::home_runtime
