#include "mesh_vpn/home_runtime/directory/prune.h"

namespace mesh_vpn::home_runtime::directory {

namespace {

// The device of a current lease: in the table, with a lease number and a state under that lease.
const CurrentDevice* current(const std::string& identity, const LeaseIds& lease, const CurrentDevices& devices) {
  auto found = devices.find(identity);
  if (found == devices.end()) return nullptr;
  const CurrentDevice& device = found->second;
  if (!device.lease_number || !device.state || !(device.state->current_lease == lease)) return nullptr;
  return &device;
}

}  // namespace

bool HomeDirectory::first_index_keep(const std::string& identity, const LeaseIds& lease, const CurrentDevices& devices) {
  const CurrentDevice* device = current(identity, lease, devices);
  return device && device->mode != 0;
}

bool HomeDirectory::second_index_keep(const std::string& identity, const LeaseIds& lease, const CurrentDevices& devices) {
  const CurrentDevice* device = current(identity, lease, devices);
  return device && (device->state->capabilities & kSecondIndexCapability) != 0 && device->mode == 0;
}

}  // namespace mesh_vpn::home_runtime::directory
