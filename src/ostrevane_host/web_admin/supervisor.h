// The browser administration as the daemon runs it: `admin_supervisor`, one asynchronous
// operation on the daemon's single-threaded runtime, and the two pieces it shares with the
// daemon, the `AdministrationHandle` (a shutdown latch) and the `StatusChangeNotifier`.
//
// Stand-in until the browser administration exists: the supervisor serves one plain HTML page
// over HTTP/1.1 on the loopback listener that the host start bound, and nothing else. Its
// interface is the one the real administration keeps, so that it replaces this file alone.
//
//   auto handle = std::make_shared<AdministrationHandle>();
//   auto [reply, started] = common::rt::oneshot::channel<Started>();
//   auto admin = admin_supervisor(config, std::move(settings.administration_start), controller,
//                                 notifier, handle, std::move(reply));
//   ... co_await started.receive() ...
//   handle->raise_shutdown();   // `admin` then stops its server and completes
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/notify.h"
#include "common/rt/oneshot.h"
#include "mesh_vpn/config/app_config.h"
#include "ostrevane_host/host_start.h"

namespace mesh_vpn::controller {
class VpnController;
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

struct SupervisorOptions {
  // How long each server gets to stop once the shutdown signal is raised.
  std::chrono::steady_clock::duration stop_deadline = std::chrono::seconds(5);
  // Connections served at once. At the limit the server accepts nothing more until one ends
  // (idle ones end after 30 s), so that idle clients cannot take every descriptor of the process;
  // newer clients wait in the listener's backlog meanwhile.
  std::size_t max_connections = 64;
};

// Takes over the bound listener of `start`, serves on it, sends the start-up reply and runs until
// the handle's shutdown signal is raised or the server ends; then raises the signal itself and
// stops the server within the stop deadline. Errors: "administration startup was canceled" (the
// reply could not be delivered), "local administration did not stop before its deadline",
// "browser administration server stopped" (the server ended by itself). Runs on a
// single-threaded executor.
boost::asio::awaitable<common::Result<void, common::Error>> admin_supervisor(
    mesh_vpn::config::AppConfig configuration, host_start::AdministrationStart start,
    std::shared_ptr<mesh_vpn::controller::VpnController> controller, std::shared_ptr<StatusChangeNotifier> notifier,
    std::shared_ptr<AdministrationHandle> handle, StartupReply reply, SupervisorOptions options = {});

}  // namespace ostrevane_host::web_admin::supervisor
