// The Home host's device registry files ("ostrevane-devices.fb", "ostrevane-device-replacements.fb"):
// read safely (bounded, private, verified), stored by whole atomic replacement, and the list of
// approved identities it yields.
//
//   auto registry = storage::device_registry::decode(dir / "ostrevane-devices.fb");   // nothing when absent
//   auto ok = device_registry::encode(dir / "ostrevane-devices.fb", host, devices, "Ostrevane device registry");
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "mesh_vpn/error.h"
#include "relay_lib/schema/device_registry.h"

namespace mesh_vpn::storage::device_registry {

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
common::Result<std::optional<DeviceRegistry>, VpnError> decode(const std::filesystem::path& path);

// Builds the file from the devices in the given order, creates the parent directory when needed
// and replaces the file atomically; `Security` "Ostrevane device registry is invalid" when the
// content breaks the registry rules, and then nothing is written.
common::Result<void, VpnError> encode(const std::filesystem::path& path, std::string_view host_identity,
                                     std::span<const RegisteredDevice> devices, std::string_view label);
// The file's bytes for the devices in the given order; `Security` "Ostrevane device registry is
// invalid" when the content breaks the registry rules.
common::Result<std::vector<std::uint8_t>, VpnError> build(std::string_view host_identity,
                                                         std::span<const RegisteredDevice> devices);

// The file names of the two registries in the Home state directory.
inline constexpr std::string_view kDevicesFile = "ostrevane-devices.fb";
inline constexpr std::string_view kReplacementsFile = "ostrevane-device-replacements.fb";

}  // namespace mesh_vpn::storage::device_registry
