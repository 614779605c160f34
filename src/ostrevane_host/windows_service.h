// The machine-wide host service `OstrevaneHost`: the `service` mode, which runs the host under
// the service manager, and `remove-service`, which takes off what the service leaves behind.
//
//   auto ran = windows_service::run_host_service();   // blocks until the service has stopped
//
//   windows_service::SystemRemovalPlatform platform;
//   auto removed = windows_service::remove_service_state(platform);
//
// The removal runs every step that does not depend on a failed one; the failures are logged to
// the service log and returned as one combined error.
#pragma once

#include <functional>

#include "common/error.h"
#include "common/result.h"
#include "common/rt/cancellation.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/windows_service.h"
#include "ostrevane_host/daemon/daemon.h"
#include "platform/network_interfaces.h"

namespace ostrevane_host::windows_service {

inline constexpr std::string_view kServiceName = "OstrevaneHost";

struct HostServiceOptions {
  // The adapter inventory for the home-network detection; the computer's own when null.
  platform::network_interfaces::InterfaceLister* lister = nullptr;
  daemon::DaemonOptions daemon;
  mesh_vpn::windows_service::ServiceOptions shell;
};

// The `service` mode: runs `service_body` under the service manager until the service has
// stopped; "the Ostrevane host service is started by systemd: …" when the process was not
// started by the service manager. A body that failed has been
// reported as the service's failure; its text comes back as the error, so that the process
// ends with status 1.
common::Result<void, common::Error> run_host_service(HostServiceOptions options = {});

// The service's body on the service thread: file logging in ProgramData/Ostrevane/host/logs,
// the host start for ProgramData/Ostrevane/host/ostrevane-host.toml with kernel forwarding, then
// the daemon until `stop` is cancelled. Another host owning the administration port is a clean
// stop. Failures: the logging set-up's unchanged, any other as `State` with the full error text.
common::Result<void, mesh_vpn::VpnError> service_body(common::rt::CancellationToken stop,
                                                     std::function<void()> report_running, HostServiceOptions options);

// The removal steps that act on the computer; tests give a double that fails on demand.
class RemovalPlatform {
 public:
  virtual ~RemovalPlatform() = default;
  // Restores the network that native forwarding changed (stale-lease recovery).
  virtual common::Result<void, common::Error> recover_stale_lease() = 0;
  virtual common::Result<void, common::Error> remove_lan_rule() = 0;
  // Deletes the recovered native forwarding journal; a missing journal is success.
  virtual common::Result<void, common::Error> delete_forwarding_journal() = 0;
  virtual common::Result<bool, common::Error> inspect_vpn_helper_service() = 0;
  virtual common::Result<void, common::Error> remove_native_runtime() = 0;
};

// The computer's removal steps. The stale-lease recovery runs the native Stale recovery script
// (when a journal exists at all), which removes a stale lease's network changes and then its journal entry itself (the host never
// edits the journal), so nothing is left for the journal step. The LAN rule is removed as this
// (root) process. Stand-ins until the VPN helper exists: this build has no helper service.
// The shared native runtime directory (the staged driver library) is removed for real.
class SystemRemovalPlatform final : public RemovalPlatform {
 public:
  common::Result<void, common::Error> recover_stale_lease() override;
  common::Result<void, common::Error> remove_lan_rule() override;
  common::Result<void, common::Error> delete_forwarding_journal() override { return {}; }
  common::Result<bool, common::Error> inspect_vpn_helper_service() override { return false; }
  common::Result<void, common::Error> remove_native_runtime() override;
};

common::Result<void, common::Error> remove_service_state(RemovalPlatform& platform);

}  // namespace ostrevane_host::windows_service
