#include "mesh_vpn/home_runtime/device_registry.h"

#include "common/result.h"

namespace mesh_vpn::home_runtime {

DeviceRegistry::DeviceRegistry(std::string host_identity, std::filesystem::path state_directory, DeviceIndex devices,
                               DeviceIndex pending_replacements)
    : host_identity_(std::move(host_identity)),
      state_directory_(std::move(state_directory)),
      devices_(std::move(devices)),
      pending_replacements_(std::move(pending_replacements)) {
  auto view = std::make_shared<std::vector<storage::device_registry::RegisteredDevice>>();
  for (const auto& [identity, device] : devices_) {
    auto replacement = pending_replacements_.find(identity);
    view->push_back(replacement != pending_replacements_.end() ? replacement->second : device);
    if (!device.confirmed) has_pending_ = true;
  }
  if (!pending_replacements_.empty()) has_pending_ = true;
  view_ = std::move(view);
}

common::Result<std::shared_ptr<DeviceRegistry>, VpnError> DeviceRegistry::create(std::string host_identity,
                                                                                std::filesystem::path state_directory,
                                                                                DeviceIndex devices,
                                                                                DeviceIndex pending_replacements) {
  for (const DeviceIndex* set : {&devices, &pending_replacements}) {
    std::vector<storage::device_registry::RegisteredDevice> file;
    for (const auto& [identity, device] : *set) file.push_back(device);
    auto built = storage::device_registry::build(host_identity, file);
    if (!built) return std::unexpected(built.error());
  }
  return std::shared_ptr<DeviceRegistry>(new DeviceRegistry(std::move(host_identity), std::move(state_directory),
                                                            std::move(devices), std::move(pending_replacements)));
}

std::vector<std::string> DeviceRegistry::approved_identities() const {
  std::shared_lock lock(mutex_);
  std::vector<storage::device_registry::ApprovalEntry> entries;
  entries.reserve(devices_.size());
  for (const auto& [identity, device] : devices_) entries.push_back({identity, device.confirmed});
  return storage::device_registry::approved_identities(entries);
}

DeviceIndex DeviceRegistry::devices() const {
  std::shared_lock lock(mutex_);
  return devices_;
}

DeviceIndex DeviceRegistry::pending_replacements() const {
  std::shared_lock lock(mutex_);
  return pending_replacements_;
}

DeviceRegistryView DeviceRegistry::view() const {
  std::shared_lock lock(mutex_);
  return {view_, revision_, has_pending_};
}

std::uint64_t DeviceRegistry::revision() const {
  std::shared_lock lock(mutex_);
  return revision_;
}

}  // namespace mesh_vpn::home_runtime
