// The browser administration as the daemon runs it: `admin_supervisor`, one asynchronous
// operation on the daemon's single-threaded runtime, and the two pieces it shares with the
// daemon, the `AdministrationHandle` (a shutdown latch) and the `StatusChangeNotifier` (the
// administration change signal).
//
// The supervisor builds the administration state and runs four members: the loopback server,
// the LAN administration loop and the account-linking and home-network watches. When one ends
// it stops the others (allowing `stop_deadline` for the one that must still stop) and returns.
//
//   auto handle = std::make_shared<AdministrationHandle>();
//   auto [reply, started] = common::rt::oneshot::channel<Started>();
//   auto admin = admin_supervisor(config, std::move(settings.administration_start), controller,
//                                 notifier, handle, std::move(reply));
//   ... co_await started.receive() ...
//   handle->raise_shutdown();   // `admin` then stops its server and completes
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/clock.h"
#include "common/rt/notify.h"
#include "common/rt/oneshot.h"
#include "mesh_vpn/config/app_config.h"
#include "ostrevane_host/host_start.h"
#include "ostrevane_host/web_admin/live_document.h"
#include "ostrevane_host/web_admin/transport.h"

namespace mesh_vpn::controller {
class VpnController;
}

namespace ostrevane_host::web_admin {
struct AdminState;
}

namespace ostrevane_host::web_admin::supervisor {

// Wakes every waiter after each change of the runtime status; the administration waits on it to
// follow the host status.
class StatusChangeNotifier {
 public:
  void notify_waiters() { notify_.notify_waiters(); }
  // Register first, then check the status, then wait (see common::rt::Notify).
  common::rt::Notify::Waiter waiter() { return notify_.waiter(); }

 private:
  common::rt::Notify notify_;
};

// The shared handle of the administration servers. Its shutdown signal is a latch: raising it
// stays raised and wakes every waiter; raising it again does nothing more.
class AdministrationHandle {
 public:
  void raise_shutdown() const { shutdown_.cancel(); }
  bool shutdown_raised() const { return shutdown_.is_cancelled(); }
  // Completes once the signal is raised (at once when it already is).
  boost::asio::awaitable<void> shutdown() const { return shutdown_.cancelled(); }

 private:
  common::rt::CancellationToken shutdown_;
};

// The start-up reply: sent once the local server is set up.
struct Started {};
using StartupReply = common::rt::oneshot::Sender<Started>;

using Outcome = common::Result<void, common::Error>;
// A member of the administration besides the loopback server, given the administration state.
using Member = std::function<boost::asio::awaitable<Outcome>(std::shared_ptr<AdminState>)>;

struct SupervisorOptions {
  // How long the member that must still stop gets once another one ended.
  std::chrono::steady_clock::duration stop_deadline = std::chrono::seconds(5);
  // The time bounds of every administration connection.
  transport::Timings timings;
  // The clock of the sessions, the sign-in throttle and the 90 s of a start or stop.
  std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady();
  // Stand-ins for tests; empty: the administration's own.
  Member lan_loop;
  Member account_watch;
  Member home_network_watch;
  // The live stream's status document; empty: the host status document.
  live::StatusDocument live_document;
};

// Loads the LAN settings (network.toml), the host identity and the saved host settings on a
// blocking pool of its own, builds the administration state, then runs its members until one
// ends. Errors: the start's own (for example "saved LAN administration settings are malformed"),
// "administration startup was canceled" (the reply could not be delivered), "browser
// administration server stopped", "home-network administration did not stop before its
// deadline", "local administration did not stop before its deadline", "account-linking watcher
// stopped unexpectedly", "home-network watcher stopped unexpectedly". Runs on a single-threaded
// executor.
boost::asio::awaitable<common::Result<void, common::Error>> admin_supervisor(
    mesh_vpn::config::AppConfig configuration, host_start::AdministrationStart start,
    std::shared_ptr<mesh_vpn::controller::VpnController> controller, std::shared_ptr<StatusChangeNotifier> notifier,
    std::shared_ptr<AdministrationHandle> handle, StartupReply reply, SupervisorOptions options = {});

}  // namespace ostrevane_host::web_admin::supervisor
