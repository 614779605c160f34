// The daemon: runs one host from start to stop on the calling thread. It creates the VPN
// controller, starts the registration, and on a single-threaded runtime of its own starts the
// browser administration (bounded by the start-up deadline), asks the controller for a VPN run,
// reports readiness, waits for a stop request or a failure, and stops the administration and the
// VPN run in order. Both host modes use it; they differ in the stop source and the readiness
// callback. The order of all this is `host_run::HostRun`'s; the daemon carries out its actions.
//
//   auto ended = daemon::run_host(std::move(settings), tray::host_stop_request, nullptr);
//   if (!ended) report(ended.error());
//
// Also the log directory preparation of the `run` and `tray` modes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/result.h"
#include "mesh_vpn/controller/controller.h"
#include "mesh_vpn/service/start.h"
#include "ostrevane_host/daemon/event_channel.h"
#include "ostrevane_host/dns_settings.h"
#include "ostrevane_host/host_start.h"
#include "ostrevane_host/web_admin/supervisor.h"

namespace ostrevane_host::daemon {

using Outcome = common::Result<void, common::Error>;
using ControllerHandle = std::shared_ptr<mesh_vpn::controller::VpnController>;
// The stop request: an operation on the daemon runtime that completes when the host is to stop
// (success) or cannot wait for that any longer (an error, which ends the host at once).
using StopRequest = boost::asio::awaitable<Outcome>;
// Turns the shared controller handle into the stop request.
using StopSource = std::function<StopRequest(ControllerHandle)>;
using ReadinessCallback = std::function<void()>;
// The browser administration, as `admin_supervisor` takes its arguments.
using Administration = std::function<boost::asio::awaitable<Outcome>(
    mesh_vpn::config::AppConfig, host_start::AdministrationStart, ControllerHandle,
    std::shared_ptr<web_admin::supervisor::StatusChangeNotifier>,
    std::shared_ptr<web_admin::supervisor::AdministrationHandle>, web_admin::supervisor::StartupReply)>;

// The VPN run of the host: service::start on the host's seed relays (the compiled-in list; in a
// test build the one OSTREVANE_TEST_SEED_RELAYS names) and relay configuration, its home network
// preflight and Home admission reading the system's interfaces (interface_lister.h).
boost::asio::awaitable<common::Result<void, mesh_vpn::VpnError>> host_vpn_run(mesh_vpn::controller::RunInputs inputs);
// The same reading `interfaces` (DaemonOptions::run_interfaces), with `preflight` in place of the
// home network preflight when one is given.
boost::asio::awaitable<common::Result<void, mesh_vpn::VpnError>> host_vpn_run_on(
    mesh_vpn::controller::RunInputs inputs, std::shared_ptr<platform::network_interfaces::InterfaceLister> interfaces,
    mesh_vpn::service::Preflight preflight = nullptr);

struct DaemonOptions {
  mesh_vpn::controller::VpnController::Options controller{.body = host_vpn_run};
  // The browser administration; empty: `admin_supervisor` with its own defaults.
  Administration administration;
  // From the moment the host run waits for the administration's start-up reply.
  std::chrono::steady_clock::duration startup_deadline = std::chrono::seconds(90);
  // From the request to stop the VPN run until it must have ended.
  std::chrono::steady_clock::duration stop_deadline = std::chrono::seconds(60);
  // The interfaces the default VPN run checks its home network on; none: the system's. A test that
  // sets the host up on interfaces of its own gives them here too.
  std::shared_ptr<platform::network_interfaces::InterfaceLister> run_interfaces = nullptr;
  // In place of the default run's home network preflight; none: the real one. For tests of the
  // host around a run that must not look at the network.
  mesh_vpn::service::Preflight run_preflight = nullptr;
};

// Runs the host until it has stopped. The settings are consumed (their bound listener closes
// with them on every way out). The readiness callback, when there is one, is called once, just
// before the readiness line, also after a refused VPN start. Returns the host's error, or
// success after a clean stop or a VPN failure without kernel forwarding.
Outcome run_host(host_start::HostStartSettings settings, StopSource stop_source, ReadinessCallback readiness,
                 DaemonOptions options = {});

// The observer of the runtime status record: posts a status change to the host run without
// waiting (folded into the one still pending, dropped once the host run is gone), then wakes
// every waiter of the notifier. Callable from any thread; never waits. When its last copy is
// released, it posts that no change will be reported any more.
mesh_vpn::status::VpnRuntimeState::Observer status_observer(
    event_channel::EventSender events, std::shared_ptr<web_admin::supervisor::StatusChangeNotifier> notifier);

// The home network detected again before the host starts. Unchanged (both absent, or equal):
// nothing is written. Changed: dns.toml is saved anew, then the refreshed configuration replaces
// `configuration`. On any error both stay as they were.
Outcome refresh_saved_home_network(mesh_vpn::config::ValidatedConfig& configuration,
                                   const dns_settings::DnsSettingsStore& store,
                                   platform::network_interfaces::InterfaceLister& lister);

// Creates `logs` beside the configuration file (mode 0700) and installs the process's file
// logging there, in `ostrevane-host.log`. Once per process, before any other logging.
Outcome prepare_log_directory(const std::filesystem::path& configuration_path);

}  // namespace ostrevane_host::daemon
