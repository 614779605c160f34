/*
 * Runs the host as a system service and takes its leftovers off the computer again.
 * `run_host_service` hands `service_body` to the service dispatcher; the body sets up logging
 * first, prepares the start from the configuration file and then stays in the daemon until the
 * cancellation token fires. A failure of the body travels back as text through a variable that the
 * dispatched callback captures. `remove_service_state` gathers the failures of its platform steps
 * instead of stopping at the first, and deletes the state directory only when there are none,
 * because the log that explains a failure lives there.
 */
#include "ostrevane_host/windows_service.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/result.h"
#include "mesh_vpn/kernel_gateway/native_runtime.h"
#include "mesh_vpn/kernel_gateway/windows/stale_lease.h"
#include "mesh_vpn/kernel_gateway/windows/windows.h"
#include "mesh_vpn/windows_service.h"
#include "ostrevane_host/host_files.h"
#include "ostrevane_host/host_start.h"
#include "ostrevane_host/launcher.h"
#include "ostrevane_host/windows_firewall.h"
#include "platform/tree_removal.h"

namespace ostrevane_host::windows_service {
namespace {

namespace fs = std::filesystem;
using mesh_vpn::VpnError;
constexpr std::string_view kTarget = "ostrevane_host::windows_service";

// The token is a by-value parameter, so the coroutine frame keeps its own copy while suspended. A
// reference could dangle if the lambda that passed it were destroyed first.
daemon::StopRequest service_stop_request(common::rt::CancellationToken stop) {
  co_await stop.cancelled();
  co_return daemon::Outcome{};
}

}  // namespace

common::Result<void, VpnError> service_body(common::rt::CancellationToken stop, std::function<void()> report_running,
                                           HostServiceOptions options) {
  static const std::string kLogChain[] = {"Ostrevane", "host", "logs"};
  static const std::string kConfigurationChain[] = {"Ostrevane", "host"};
  // Logging is set up before the configuration is touched, so that the outcomes logged further
  // down have a file to go to.
  auto logging = mesh_vpn::windows_service::protected_state_logging(kLogChain, "ostrevane-host.log");
  if (!logging) return std::unexpected(logging.error());
  auto configuration = mesh_vpn::windows_service::open_protected_state_directory(kConfigurationChain);
  if (!configuration) return std::unexpected(VpnError::state(configuration.error().text()));

  host_start::HostStartRequest request;
  request.configuration_path = configuration->path / "ostrevane-host.toml";
  request.read_setup_account = launcher::read_setup_user;
  request.host_forwarding = mesh_vpn::config::HostForwarding::Kernel;
  request.foreground = false;
  platform::network_interfaces::SystemInterfaceLister system_lister;
  auto& lister = options.lister != nullptr ? *options.lister : system_lister;
  auto settings = host_start::prepare_host_start(std::move(request), lister);
  if (!settings) {
    // Only the log records this case: the empty success leaves `failure` unset in
    // `run_host_service`, so the service manager is not told of a failure that it might answer
    // with a restart.
    if (settings.error().port_owned) {
      common::log::error(kTarget,
                         "the Ostrevane service stopped without restarting because another Ostrevane host owns this "
                         "computer",
                         {{"error", settings.error().error.full_text()}});
      return {};
    }
    return std::unexpected(VpnError::state(settings.error().error.full_text()));
  }

  if (options.lister != nullptr) {
    // Not owned: the caller's lister outlives the service body.
    settings->administration_start.lister =
        std::shared_ptr<platform::network_interfaces::InterfaceLister>(options.lister, [](auto*) {});
    // The daemon gets the same non-owning pointer, so one inventory serves both the administration
    // start and the run.
    options.daemon.run_interfaces = settings->administration_start.lister;
  }
  common::log::info(kTarget, "Ostrevane host service starting");
  // `settings` and `options.daemon` are moved out here and must not be read afterwards. The lambda
  // holds its own copy of the token.
  auto ran = daemon::run_host(
      std::move(*settings), [stop](const daemon::ControllerHandle&) { return service_stop_request(stop); },
      std::move(report_running), std::move(options.daemon));
  if (!ran) return std::unexpected(VpnError::state(ran.error().full_text()));
  common::log::info(kTarget, "Ostrevane host service stopped cleanly");
  return {};
}

common::Result<void, common::Error> run_host_service(HostServiceOptions options) {
  // Lives outside the callback because only a flag and an exit status are read from the
  // dispatcher's result below; the callback stores the body's text here for the error returned at
  // the end.
  std::optional<std::string> failure;
  // Copied before the dispatcher runs, because the callback moves the whole of `options` into the
  // body while the dispatcher takes the shell settings as an argument of its own.
  auto shell = options.shell;
  auto dispatched = mesh_vpn::windows_service::start_dispatcher(
      kServiceName,
      [&](common::rt::CancellationToken stop, std::function<void()> report_running) -> common::Result<void, common::Error> {
        auto body = service_body(std::move(stop), std::move(report_running), std::move(options));
        if (!body) {
          failure = body.error().text();
          return std::unexpected(common::Error(*failure));
        }
        return {};
      },
      shell);
  if (!dispatched) return std::unexpected(host_files::from_vpn(dispatched.error()));
  if (dispatched->not_started_by_service_manager) {
    return std::unexpected(
        common::Error("the Ostrevane host service is started by systemd: install ostrevane-host.service as the README "
                      "says, then start it with `systemctl enable --now ostrevane-host.service`"));
  }
  // The fallback text covers a nonzero status for which the callback recorded no failure.
  if (dispatched->exit_status != 0) return std::unexpected(common::Error(failure.value_or("the Ostrevane host service failed")));
  return {};
}

common::Result<void, common::Error> SystemRemovalPlatform::remove_lan_rule() {
  return windows_firewall::remove_lan_rule_blocking();
}

common::Result<void, common::Error> SystemRemovalPlatform::recover_stale_lease() {
  if (!mesh_vpn::kernel_gateway::windows::forwarding_journal_present()) return {};
  auto recovered = mesh_vpn::kernel_gateway::windows::recover_stale_lease_to_end();
  if (!recovered) return std::unexpected(host_files::from_vpn(recovered.error()));
  return {};
}

common::Result<void, common::Error> SystemRemovalPlatform::remove_native_runtime() {
  auto removed = mesh_vpn::kernel_gateway::remove_native_runtime();
  if (!removed) return std::unexpected(host_files::from_vpn(removed.error()));
  return {};
}

// Failures are collected and `restored` gates the steps that would destroy recovery data. For
// example, if the lease recovery fails and the firewall step succeeds, `failures` holds one entry,
// the journal, helper and runtime steps are skipped, the state tree stays, and the one failure is
// logged and returned.
common::Result<void, common::Error> remove_service_state(RemovalPlatform& platform) {
  std::vector<common::Error> failures;
  bool restored = true;
  if (auto r = platform.recover_stale_lease(); !r) {
    failures.push_back(common::Error("cannot restore the native forwarding network").caused_by(r.error()));
    restored = false;
  }
  // Does not depend on the network recovery, so it is tried even when that has failed.
  if (auto r = platform.remove_lan_rule(); !r) {
    failures.push_back(common::Error("cannot remove the Ostrevane firewall rule").caused_by(r.error()));
  }
  // Without a restored network the journal and the runtime are what a later recovery needs.
  if (restored) {
    if (auto r = platform.delete_forwarding_journal(); !r) {
      failures.push_back(common::Error("cannot remove the recovered native forwarding journal").caused_by(r.error()));
    }
    // The runtime is shared with the helper service, so it goes only after a definite "no helper".
    // A helper that exists keeps it without counting as a failure; an inspection that failed keeps
    // it too, but is recorded.
    auto helper = platform.inspect_vpn_helper_service();
    if (!helper) {
      failures.push_back(helper.error());
    } else if (!*helper) {
      if (auto r = platform.remove_native_runtime(); !r) {
        failures.push_back(common::Error("cannot remove the shared native tunnel runtime").caused_by(r.error()));
      }
    }
  }
  if (failures.empty()) {
    auto program_data = mesh_vpn::kernel_gateway::windows::protected_program_data_dir();
    if (!program_data) return std::unexpected(host_files::from_vpn(program_data.error()));
    const fs::path parent = *program_data / "Ostrevane";
    // Used for the error text only; the deletion names the tree relative to ProgramData.
    const fs::path state = parent / "host";
    // No level below ProgramData is followed when it is a link; links inside are removed.
    if (auto removed = platform::tree_removal::remove_tree_below(*program_data, "Ostrevane/host"); !removed) {
      const std::error_code ec(removed.error().code, std::generic_category());
      failures.push_back(common::Error("cannot remove " + state.string()).caused_by(common::Error(ec.message())));
    } else if (::rmdir(parent.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
      // Reached for `rmdir` errors other than a missing or a non-empty directory. Those two count
      // as done: `rmdir` takes only an empty directory, so another component's data beside `host`
      // keeps the parent in place. POSIX allows either ENOTEMPTY or EEXIST for that case.
      failures.push_back(common::Error("cannot remove " + parent.string())
                             .caused_by(common::Error(std::error_code(errno, std::generic_category()).message())));
    }
    if (failures.empty()) return {};
  }

  const std::vector<std::string> components = {"Ostrevane", "host", "logs"};
  // The log is opened only once something has failed, since it lies inside the tree that a
  // complete removal deletes.
  auto logging = mesh_vpn::windows_service::protected_state_logging(components, "ostrevane-host.log");
  if (!logging) return std::unexpected(host_files::from_vpn(logging.error()));
  std::vector<std::string> texts;
  for (const auto& failure : failures) {
    texts.push_back(failure.full_text());
    common::log::error(kTarget, "Ostrevane service removal step failed", {{"error", texts.back()}});
  }
  return std::unexpected(common::Error(fmt::format(
      "Ostrevane could not remove its service state completely; the remaining state and log are in "
      "%ProgramData%\\Ostrevane\\host: {}",
      fmt::join(texts, "; "))));
}

}  // namespace ostrevane_host::windows_service
