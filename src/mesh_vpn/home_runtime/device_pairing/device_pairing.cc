#include "mesh_vpn/home_runtime/device_pairing/device_pairing.h"

#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace mesh_vpn::home_runtime::device_pairing {

DevicePairingService DevicePairingService::create(config::OstrevaneHostConfig settings,
                                                  const home_runtime::HomeHostRuntime& runtime,
                                                  storage::identity::SigningKey signing_key) {
  DevicePairingService service{std::move(settings), relay_lib::crypto::asymmetric::encode_identity(signing_key->identity()),
                               std::move(signing_key), runtime.reporting, runtime.device_registry,
                               runtime.device_pairing};
  return service;
}

}  // namespace mesh_vpn::home_runtime::device_pairing
