// The device-pairing service: what pairing a device with this Home host works with, taken from
// the running Home host runtime (the website's reporting client, the device registry, a sender of
// the device-pairing channel) together with the host's settings and signing key.
//
//   auto service = device_pairing::DevicePairingService::create(*config->ostrevane, *runtime, key);
//   service.changes->store(service.changes->snapshot().second + 1);   // tells the administration
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/rt/watch.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/home_runtime/home_runtime.h"
#include "mesh_vpn/storage/identity.h"

namespace mesh_vpn::home_runtime::device_pairing {

struct DevicePairingService {
  config::OstrevaneHostConfig settings;
  std::string host_identity;  // identity text of `signing_key`
  storage::identity::SigningKey signing_key;
  home_runtime::ReportingClient reporting;
  std::shared_ptr<DeviceRegistry> device_registry;
  // The device-pairing channel, on which this service tells its changes.
  std::shared_ptr<common::rt::Watch<std::uint64_t>> changes;

  // Cannot fail: every member is taken as it is, the identity text made from the key.
  static DevicePairingService create(config::OstrevaneHostConfig settings, const home_runtime::HomeHostRuntime& runtime,
                                     storage::identity::SigningKey signing_key);
};

}  // namespace mesh_vpn::home_runtime::device_pairing
