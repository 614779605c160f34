/*
 * Checks how a pairing service is assembled from settings, a host runtime and a signing key. Its
 * reporting origin, device registry and change channel come from the runtime, while its identity
 * text is derived from the key passed in. The runtime is therefore filled in before the service is
 * created.
 */
#include "mesh_vpn/home_runtime/device_pairing/device_pairing.h"

#include <gtest/gtest.h>

#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace device_pairing_device_pairing_test {
namespace asymmetric = relay_lib::crypto::asymmetric;

TEST(DevicePairingService, SharesTheRuntimesServicesAndNamesItsOwnKey) {
  mesh_vpn::home_runtime::HomeHostRuntime runtime;
  auto runtime_key = asymmetric::generate_signing_key().first;
  runtime.host_identity = asymmetric::encode_identity(runtime_key->identity());
  // Starts at 0, so the 3 read back at the end must have arrived through the service's handle.
  runtime.device_pairing = std::make_shared<common::rt::Watch<std::uint64_t>>(0);
  runtime.reporting.origin = std::make_shared<const std::string>("https://website.test");
  auto registry = mesh_vpn::home_runtime::DeviceRegistry::create(runtime.host_identity, "/state", {}, {});
  ASSERT_TRUE(registry);
  runtime.device_registry = *registry;

  mesh_vpn::config::OstrevaneHostConfig settings{{}, "Kitchen"};
  settings.host_id[0] = 7;
  auto key = asymmetric::generate_signing_key().first;  // another key than the runtime's
  auto service = mesh_vpn::home_runtime::device_pairing::DevicePairingService::create(settings, runtime, key);
  EXPECT_EQ(service.settings, settings);
  EXPECT_EQ(service.signing_key, key);
  EXPECT_EQ(service.host_identity, asymmetric::encode_identity(key->identity()))
      << "the identity text is the key's own, never the runtime's";
  // These are shared pointers, so equality means the same string object, not merely equal text.
  EXPECT_EQ(service.reporting.origin, runtime.reporting.origin);
  EXPECT_EQ(service.device_registry, runtime.device_registry);
  // The channel is the runtime's: what the service tells, the administration's subscriber sees.
  service.changes->store(3);
  EXPECT_EQ(runtime.device_pairing->snapshot().first, 3u);
}

}  // namespace device_pairing_device_pairing_test
