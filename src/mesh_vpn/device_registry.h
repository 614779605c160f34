// The Home host's device registry files ("ostrevane-devices.fb", "ostrevane-device-replacements.fb"):
// read safely (bounded, private, verified), stored by whole atomic replacement, and the list of
// approved identities it yields.
//
//   auto registry = device_registry::decode(dir / "ostrevane-devices.fb");   // nothing when absent
//   auto ok = device_registry::encode(dir / "ostrevane-devices.fb", host, devices, "Ostrevane device registry");
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/error.h"
#include "relay_lib/schema/device_registry.h"

namespace mesh_vpn::device_registry {

// An entry of the registry as the approved-identity list reads it.
struct ApprovalEntry {
  std::string identity;
  bool approved = false;
};

// The identity texts of the approved entries, in the entries' (key) order.
std::vector<std::string> approved_identities(std::span<const ApprovalEntry> entries);

using relay_lib::schema::DeviceRegistry;
using relay_lib::schema::RegisteredDevice;

// Nothing when the file (or its directory) does not exist. `Config` "device registry cannot be
// read: {error}", `Io`, `Security` "device registry must be a bounded private file", the storage
// check's `Security` error, or `Security` "Ostrevane device registry is invalid".
std::expected<std::optional<DeviceRegistry>, VpnError> decode(const std::filesystem::path& path);

// Builds the file from the devices in the given order, creates the parent directory when needed
// and replaces the file atomically; `Security` "Ostrevane device registry is invalid" when the
// content breaks the registry rules, and then nothing is written.
std::expected<void, VpnError> encode(const std::filesystem::path& path, std::string_view host_identity,
                                     std::span<const RegisteredDevice> devices, std::string_view label);


// The file names of the two registries in the Home state directory.
inline constexpr std::string_view kDevicesFile = "ostrevane-devices.fb";
inline constexpr std::string_view kReplacementsFile = "ostrevane-device-replacements.fb";

// Devices (or pending replacements) indexed by client identity; the index order is the
// registry's key order.
using DeviceIndex = std::map<std::string, RegisteredDevice>;

// The running device registry of a Home host: its devices and the pending replacements that are
// still to be confirmed, shared by the Home modules.
//
//   auto registry = device_registry::Registry::create(host, state_dir, std::move(devices), {});
//   auto whitelist = (*registry)->approved_identities();   // confirmed devices, key order
class Registry {
 public:
  // `Security` "Ostrevane device registry is invalid" when either set cannot be written as a
  // registry file of this host.
  [[nodiscard]] static std::expected<std::shared_ptr<Registry>, VpnError> create(
      std::string host_identity, std::filesystem::path state_directory, DeviceIndex devices,
      DeviceIndex pending_replacements);

  const std::string& host_identity() const { return host_identity_; }
  const std::filesystem::path& state_directory() const { return state_directory_; }
  // Copies taken under the read lock.
  std::vector<std::string> approved_identities() const;
  DeviceIndex devices() const;
  DeviceIndex pending_replacements() const;

 private:
  Registry(std::string host_identity, std::filesystem::path state_directory, DeviceIndex devices,
           DeviceIndex pending_replacements);
  const std::string host_identity_;
  const std::filesystem::path state_directory_;
  mutable std::shared_mutex mutex_;
  DeviceIndex devices_;
  DeviceIndex pending_replacements_;
};

}  // namespace mesh_vpn::device_registry
