// The administration state: one record per administration run, built by the supervisor and
// shared by reference count with both listeners, every request and the administration's
// background tasks. Nothing in it is replaced after construction; every mutable part sits behind
// its own lock, semaphore or signal.
//
//   auto state = std::make_shared<AdminState>(...);      // by admin_supervisor only
//   auto waiter = state->changes->waiter();              // follow the host status
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/rt/cancellation.h"
#include "common/rt/clock.h"
#include "common/rt/semaphore.h"
#include "mesh_vpn/config/app_config.h"
#include "ostrevane_host/dns_settings.h"
#include "ostrevane_host/host_start.h"
#include "ostrevane_host/web_admin/authentication.h"
#include "ostrevane_host/web_admin/network/lan_state.h"
#include "ostrevane_host/web_admin/transport.h"

namespace mesh_vpn::controller {
class VpnController;
}
namespace common::rt {
class Runtime;
}
namespace platform::network_interfaces {
class InterfaceLister;
}

namespace ostrevane_host::web_admin {

namespace supervisor {
class StatusChangeNotifier;
}

struct AdminState {
  // 1. The host's public identity text and the start inputs of the routes.
  std::string identity;
  std::filesystem::path administration_directory;
  dns_settings::DnsSettingsStore dns_settings;
  host_start::LauncherState launcher_state;  // a secret: never shown or logged
  bool foreground = true;
  // 2. Through which routes start, stop and query the VPN runtime.
  std::shared_ptr<mesh_vpn::controller::VpnController> controller;
  // 3. Who may sign in, and how.
  std::shared_ptr<authentication::AuthenticationState> authentication;
  // 4. The change signal: raised after every runtime status change and every POST answered 2xx.
  std::shared_ptr<supervisor::StatusChangeNotifier> changes;
  // 5. The one host action lock: every state-changing host operation (start, stop, the settings
  // routes, the device routes) holds its one permit, so they run one at a time. Routes take it
  // without waiting (taken: 409); only the account-link and home-network watches wait for it.
  common::rt::Semaphore host_action{1};
  // 6. The LAN administration, and the administration port (always 58443).
  std::shared_ptr<network::LanAdministration> lan;
  std::uint16_t port = 0;
  // 7. Connection and live-stream permits of both listeners.
  std::shared_ptr<transport::ConnectionLimits> limits;
  // 8. Cancelled when the administration ends; the live streams end with it.
  common::rt::CancellationToken shutdown;
  // 9. The current host configuration, which the settings routes copy, change and save, and the
  // host name saved in dns.toml (none: not saved).
  struct HostSettings {
    std::mutex mutex;
    mesh_vpn::config::AppConfig configuration;
    std::optional<std::string> host_name;
  } host_settings;
  // 10. The account notice shown with the status, written through set_account_notice.
  struct AccountNotice {
    std::mutex mutex;
    std::optional<std::string> text;
  } account_notice;
  // 11. The blocking pool of the routes (password verification, QR rendering, home-network
  // detection, file writes). Its jobs own their inputs and never hold the state itself, so that
  // the pool is never let go of on one of its own threads.
  std::shared_ptr<common::rt::Runtime> blocking;
  // 12. The monotonic clock of the routes' waits (the 90 s of a start or stop) and of the sessions.
  std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady();
  // 13. Where the home network is detected again before a start (used on the blocking pool).
  std::shared_ptr<platform::network_interfaces::InterfaceLister> lister;
};

// Replaces the account notice (or empties it), then raises the change signal.
void set_account_notice(AdminState& state, std::optional<std::string> text);

}  // namespace ostrevane_host::web_admin
