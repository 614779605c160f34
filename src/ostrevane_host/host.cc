#include "ostrevane_host/host.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>

#include "common/io_error.h"
#include "common/log.h"
#include "common/result.h"
#include "common/utf8.h"
#include "common/version.h"
#include "mesh_vpn/kernel_gateway/windows/boot_tasks.h"
#include "mesh_vpn/secret_store.h"
#include "ostrevane_host/command_line.h"
#include "ostrevane_host/console.h"
#include "ostrevane_host/daemon/daemon.h"
#include "ostrevane_host/daemon/test_forwarding.h"
#include "ostrevane_host/error_window.h"
#include "ostrevane_host/host_start.h"
#include "ostrevane_host/launcher_mode.h"
#include "ostrevane_host/modes.h"
#include "ostrevane_host/service_control.h"
#include "ostrevane_host/session.h"
#include "ostrevane_host/tray.h"
#include "ostrevane_host/windows_firewall.h"
#include "ostrevane_host/windows_service.h"
#include "platform/network_interfaces.h"
#include "platform/service_manager.h"

namespace ostrevane_host::host {
namespace {

namespace log = common::log;
namespace cmd = command_line::command;
using Outcome = common::Result<void, common::Error>;

constexpr std::string_view kTarget = "ostrevane_host";

// What a freshly installed executable answers before the updater trusts it (`--self-test`). This
// build keeps the answer of the platform it was written for: the self-test is unsupported, and the
// process exits with status 1.
common::Result<void, common::IoError> self_test_unsupported() {
  return std::unexpected(common::IoError(ENOTSUP, "VPN update self-test is unsupported on this platform"));
}

bool is_message_box_mode(const std::optional<command_line::HostCommand>& command) {
  return command && (std::holds_alternative<cmd::Tray>(*command) || std::holds_alternative<cmd::Run>(*command));
}

// The modes that log to the console: the launcher and the short-lived modes.
bool is_console_logging_mode(const std::optional<command_line::HostCommand>& command) {
  if (!command) return true;
  return !(std::holds_alternative<cmd::Tray>(*command) || std::holds_alternative<cmd::Run>(*command) ||
           std::holds_alternative<cmd::Service>(*command) || std::holds_alternative<cmd::RemoveService>(*command));
}

Outcome set_up_console_logging() {
  auto filter = log::Filter::from_environment(log::kConsoleDefaultFilter);
  if (!filter) return std::unexpected(common::Error("invalid host logging filter"));  // the default is valid
  log::install(std::move(*filter), {std::make_shared<log::ConsoleSink>(log::ConsoleSink::colour_from_environment())});
  return {};
}

// This build installs no service itself; the systemd unit is installed by hand.
constexpr std::string_view kInstallAnswer =
    "this build does not install the host: install ostrevane-host.service in /etc/systemd/system as the README "
    "says, then start it with `systemctl enable --now ostrevane-host.service`";

// The `run` mode: file logging beside the configuration, the host start, the banner, then the
// host until Ctrl+C.
Outcome run(const command_line::Arguments& args, const std::filesystem::path& config_path) {
  if (auto logging = daemon::prepare_log_directory(config_path); !logging) return logging;
  host_start::HostStartRequest request;
  request.home_interface = args.home_interface;
  request.configuration_path = config_path;
  request.dns_servers = args.dns_server;
  request.host_forwarding = daemon::run_mode_host_forwarding();
  request.foreground = true;
  platform::network_interfaces::SystemInterfaceLister lister;
  auto settings = host_start::prepare_host_start(std::move(request), lister);
  if (!settings) return std::unexpected(settings.error().error);
  console::write_line(fmt::format("Ostrevane host starting · {}", common::version::release()));
  log::info(kTarget, "Ostrevane host starting",
            {{"version", common::version::release()},
             {"administration", fmt::format("127.0.0.1:{}", settings->administration_start.administration_settings.port)}});
  return tray::run_tray_host(std::move(*settings), config_path);
}

Outcome dispatch(const command_line::Arguments& args, const std::filesystem::path& config_path) {
  if (!args.command) return launcher::run(config_path);
  return std::visit(
      [&](const auto& c) -> Outcome {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cmd::Tray>) {
          if (auto logging = daemon::prepare_log_directory(config_path); !logging) return logging;
          return tray_entry(config_path);
        } else if constexpr (std::is_same_v<C, cmd::ServiceControl>) {
          platform::service_manager::Systemctl manager;
          auto controlled = service_control::control_service(c.action, manager);
          if (!controlled) return std::unexpected(controlled.error().error);
          return {};
        } else if constexpr (std::is_same_v<C, cmd::WindowsFirewall>) {
          return windows_firewall::run_worker(windows_firewall::parse_worker_arguments(c));
        } else if constexpr (std::is_same_v<C, cmd::Service>) {
          return windows_service::run_host_service();
        } else if constexpr (std::is_same_v<C, cmd::SetupLink>) {
          return launcher::open_setup_link(config_path);
        } else if constexpr (std::is_same_v<C, cmd::ConfigureAdmin>) {
          if (!c.no_password) {
            return std::unexpected(common::Error("choose --no-password to allow local administration without a password"));
          }
          return modes::configure_admin(config_path);
        } else if constexpr (std::is_same_v<C, cmd::Install>) {
          return std::unexpected(common::Error(std::string(kInstallAnswer)));
        } else if constexpr (std::is_same_v<C, cmd::Uninstall>) {
          session::SystemCleanupPlatform platform;
          auto removed = session::session_cleanup(config_path, c.purge, platform);
          if (!removed) return std::unexpected(removed.error());
          if (c.purge) return console::print(removed->report());
          return {};
        } else if constexpr (std::is_same_v<C, cmd::RemoveService>) {
          windows_service::SystemRemovalPlatform platform;
          return windows_service::remove_service_state(platform);
        } else if constexpr (std::is_same_v<C, cmd::Init>) {
          platform::network_interfaces::SystemInterfaceLister lister;
          return modes::init(config_path, args.dns_server, args.home_interface, lister);
        } else if constexpr (std::is_same_v<C, cmd::Identity>) {
          return modes::identity(config_path, c.create);
        } else if constexpr (std::is_same_v<C, cmd::RunBootTasks>) {
          auto ran = mesh_vpn::kernel_gateway::windows::run_boot_tasks_to_end();
          if (!ran) return std::unexpected(common::Error(ran.error().text()));
          if (ran->failed != 0) return std::unexpected(common::Error("native cleanup tasks failed: " + std::to_string(ran->failed)));
          return {};
        } else {
          static_assert(std::is_same_v<C, cmd::Run>);
          return run(args, config_path);
        }
      },
      *args.command);
}

}  // namespace

std::filesystem::path default_configuration_path() {
  return mesh_vpn::secret_store::vpn_config_path().replace_filename("ostrevane-host.toml");
}

int report_failure(const common::Error& error, bool message_box, bool console_logging) {
  std::string full = error.full_text();
  if (!console_logging) log::error(kTarget, "Ostrevane could not complete this action", {{"error", full}});
  // The texts that carry a file's or a program's bytes escape them where they take them in; the
  // line breaks left are the message's own layout (a TOML excerpt, a program's output), each line
  // escaped once more so that no control character reaches the terminal.
  console::print_error("Ostrevane could not complete this action: " + common::utf8::escape_shown_lines(full) + "\n");
  if (message_box) {
    if (auto shown = error_window::show_error_window(full); !shown) {
      log::error(kTarget, "Ostrevane could not display its startup error", {{"error", shown.error().message()}});
    }
  }
  return 1;
}

int host_main(int argc, const char* const* argv) {
  console::guard_standard_streams();
  auto parsed = command_line::parse(argc, argv);
  if (auto* exit = std::get_if<command_line::ParseExit>(&parsed)) return exit->status;
  const auto& args = std::get<command_line::Arguments>(parsed);
  const bool message_box = is_message_box_mode(args.command);

  if (args.self_test) {
    // The self-test that an update runs in a freshly installed executable before it is trusted.
    if (auto tested = self_test_unsupported(); !tested) {
      console::print_error("Ostrevane could not complete its update self-test: " +
                           common::utf8::escape_shown_lines(tested.error().text()) + "\n");
      return 1;
    }
    return 0;
  }
  const bool console_logging = is_console_logging_mode(args.command);
  if (console_logging) {
    if (auto logging = set_up_console_logging(); !logging) return report_failure(logging.error(), message_box, true);
  }
  std::filesystem::path config_path = args.config ? std::filesystem::path(*args.config) : default_configuration_path();
  if (auto outcome = dispatch(args, config_path); !outcome) {
    return report_failure(outcome.error(), message_box, console_logging);
  }
  return 0;
}

}  // namespace ostrevane_host::host
