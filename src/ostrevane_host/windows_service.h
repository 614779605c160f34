// `remove-service`: takes off what the machine-wide host service leaves behind. Every step that
// does not depend on a failed one still runs; the failures are logged to the service log and
// returned as one combined error.
//
//   windows_service::SystemRemovalPlatform platform;
//   auto removed = windows_service::remove_service_state(platform);
#pragma once

#include <expected>

#include "common/error.h"

namespace ostrevane_host::windows_service {

// The removal steps that act on the computer; tests give a double that fails on demand.
class RemovalPlatform {
 public:
  virtual ~RemovalPlatform() = default;
  // Restores the network that native forwarding changed (stale-lease recovery).
  virtual std::expected<void, common::Error> recover_stale_lease() = 0;
  virtual std::expected<void, common::Error> remove_lan_rule() = 0;
  // Deletes the recovered native forwarding journal; a missing journal is success.
  virtual std::expected<void, common::Error> delete_forwarding_journal() = 0;
  virtual std::expected<bool, common::Error> inspect_vpn_helper_service() = 0;
  virtual std::expected<void, common::Error> remove_native_runtime() = 0;
};

// Linux stand-ins until native forwarding, the firewall integration and the VPN helper exist:
// this build changes no network, adds no rule, keeps no journal or shared runtime and has no
// helper service, so each step finds nothing to do.
class SystemRemovalPlatform final : public RemovalPlatform {
 public:
  std::expected<void, common::Error> recover_stale_lease() override { return {}; }
  std::expected<void, common::Error> remove_lan_rule() override { return {}; }
  std::expected<void, common::Error> delete_forwarding_journal() override { return {}; }
  std::expected<bool, common::Error> inspect_vpn_helper_service() override { return false; }
  std::expected<void, common::Error> remove_native_runtime() override { return {}; }
};

std::expected<void, common::Error> remove_service_state(RemovalPlatform& platform);

}  // namespace ostrevane_host::windows_service
