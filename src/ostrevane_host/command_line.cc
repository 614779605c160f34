#include "ostrevane_host/command_line.h"

#include <charconv>
#include <cstdio>
#include <sstream>
#include <string_view>

#include <CLI/CLI.hpp>

#include "common/utf8.h"
#include "common/version.h"
#include "ostrevane_host/console.h"

namespace ostrevane_host::command_line {
namespace {

// Each line of `text` escaped; the line breaks stay, the last one too.
std::string escape_lines(std::string_view text) {
  std::string out = common::utf8::escape_shown_lines(text);
  if (text.ends_with('\n')) out += '\n';
  return out;
}

namespace ip = boost::asio::ip;

// "a.b.c.d/p" with a prefix of one or two digits; the address is kept as typed.
std::optional<ip::network_v4> parse_network_v4(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || text.size() - slash - 1 > 2) return std::nullopt;
  auto n = common::ip_network::parse_network(text);
  if (!n || !n->is_ipv4()) return std::nullopt;
  return ip::network_v4(n->address.to_v4(), n->prefix_length);
}

bool parse_u64(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

template <typename Parse>
CLI::Validator validator(std::string name, Parse parse) {
  return CLI::Validator(
      [parse, name](std::string& value) -> std::string {
        return parse(value) ? std::string() : "invalid " + name + " value: " + value;
      },
      "", name);
}

// Where the subcommand starts in argv: the first argument that is neither an option nor the value
// of one of the global options. `self-test` is not global, so it may only stand before it.
bool self_test_after_subcommand(int argc, const char* const* argv) {
  bool in_subcommand = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") return false;
    if (!in_subcommand) {
      if (arg == "--config" || arg == "--dns-server" || arg == "--home-interface") {
        ++i;
        continue;
      }
      if (!arg.starts_with("-")) in_subcommand = true;
      continue;
    }
    if (arg == "--self-test" || arg.starts_with("--self-test=")) return true;
  }
  return false;
}

}  // namespace

std::variant<Arguments, ParseExit> parse(int argc, const char* const* argv) {
  CLI::App app("Ostrevane Home Host", "ostrevane-host");
  app.set_version_flag("--version", "ostrevane-host " + std::string(common::version::release()));
  // Wide enough that the longest flag (--allow-firewall-forwarding) keeps a gap before its text;
  // the subcommands share the formatter.
  app.get_formatter()->column_width(32);
  app.require_subcommand(0, 1);
  app.fallthrough();  // inherited: the global options reach the top level from any depth

  const auto once = CLI::MultiOptionPolicy::Throw;
  std::string config;
  std::vector<std::string> dns_servers;
  std::string home_interface;
  bool self_test = false;
  auto* config_opt = app.add_option("--config", config,
                                   "The host's configuration file (default: ostrevane-host.toml in $LOCALAPPDATA/"
                                   "Vantorlink/mesh-vpn, else in $XDG_DATA_HOME or ~/.local/share/Vantorlink/mesh-vpn)")
                        ->type_name("CONFIG")->multi_option_policy(once);
  auto* dns_opt = app.add_option("--dns-server", dns_servers,
                                "A resolver for Home DNS in place of the detected one (init and run; may be "
                                "repeated; default: the resolver of the home connection)")
                      ->type_name("IP")
                      ->allow_extra_args(false)
                      ->check(validator("IP", [](const std::string& v) {
                        return common::ip_network::parse_address(v).has_value();
                      }));
  auto* home_opt =
      app.add_option("--home-interface", home_interface,
                                 "The network interface of the home connection (init and run; default: "
                                 "detected automatically)")
                     ->type_name("INTERFACE")->multi_option_policy(once);
  auto* self_test_opt = app.add_flag("--self-test", self_test)->group("")->multi_option_policy(once);

  auto hidden = [&](const char* name, const char* description) {
    return app.add_subcommand(name, description)->group("");
  };
  auto* tray = hidden("tray", "Run the host with its tray icon (not available in this build)");
  auto* service_control = hidden("service-control", "Start or stop the host's systemd service");
  service_control->require_subcommand(1, 1);
  // Nested actions inherit the hidden group of their parent; they are listed in its help.
  auto* sc_start = service_control->add_subcommand("start", "Start the host's systemd service")->group("Subcommands");
  auto* sc_stop = service_control->add_subcommand("stop", "Stop the host's systemd service")->group("Subcommands");

  auto* firewall = hidden("windows-firewall", "Apply or remove the host's LAN administration firewall rule");
  firewall->require_subcommand(1, 1);
  auto* fw_apply = firewall->add_subcommand("apply", "Apply the firewall rule")->group("Subcommands");
  auto* fw_remove = firewall->add_subcommand("remove", "Remove the firewall rule")->group("Subcommands");
  std::string fw_address, fw_network, fw_apply_deadline, fw_remove_deadline;
  fw_apply->add_option("--address", fw_address, "The host's IPv4 address on the home network")
      ->type_name("ADDRESS")
      ->required()
      ->multi_option_policy(once)
      ->check(validator("ADDRESS",
                        [](const std::string& v) { return common::ip_network::parse_ipv4(v).has_value(); }));
  fw_apply->add_option("--allowed-network", fw_network, "The IPv4 network allowed through, address/prefix")
      ->type_name("ALLOWED_NETWORK")
      ->required()
      ->multi_option_policy(once)
      ->check(validator("ALLOWED_NETWORK", [](const std::string& v) { return parse_network_v4(v).has_value(); }));
  auto add_deadline = [&](CLI::App* action, std::string& target) {
    action->add_option("--approval-deadline", target,
                       "The end of the approval, in seconds since 1970-01-01 UTC")
        ->type_name("APPROVAL_DEADLINE")
        ->required()
        ->multi_option_policy(once)
        ->check(validator("APPROVAL_DEADLINE", [](const std::string& v) {
          std::uint64_t d;
          return parse_u64(v, d);
        }));
  };
  add_deadline(fw_apply, fw_apply_deadline);
  add_deadline(fw_remove, fw_remove_deadline);

  auto* service = hidden("service", "Run the host as the systemd service body (started by systemd)");
  auto* setup_link = app.add_subcommand("setup-link", "Print the administration page's first-run setup link");
  auto* configure_admin = app.add_subcommand("configure-admin", "Set up the administration page for this computer");
  bool no_password = false;
  configure_admin->add_flag("--no-password", no_password,
                            "Open the administration page on this computer without a password")->required()->multi_option_policy(once);
  auto* install = app.add_subcommand("install", "Install the host for all users (not available in this build: see the README's "
                                    "service steps)");
  command::Install install_flags;
  install->add_flag("--userspace-forwarding", install_flags.forwarding.userspace_forwarding,
                    "Carry devices' traffic through the host's own network stack (default: off)")->multi_option_policy(once);
  install->add_flag("--kernel-forwarding", install_flags.forwarding.kernel_forwarding,
                    "Carry devices' traffic through the system's routing (default: off)")->multi_option_policy(once);
  install->add_flag("--allow-firewall-forwarding", install_flags.forwarding.allow_firewall_forwarding,
                    "Let the firewall pass forwarded traffic (default: off)")
      ->multi_option_policy(once);
  install->add_flag("--unattended", install_flags.unattended, "Install without asking (default: off)")->group("")->multi_option_policy(once);
  auto* uninstall = app.add_subcommand("uninstall", "Uninstall this user's host; with --purge also remove its files");
  bool purge = false;
  uninstall->add_flag("--purge", purge,
                      "Also remove the configuration, the identity key and the administration files "
                      "(default: keep them)")->multi_option_policy(once);
  auto* remove_service = hidden("remove-service", "Remove the systemd service's state (run by the package removal)");
  auto* run_boot_tasks = hidden("run-boot-tasks", "Run the native forwarding cleanup tasks a machine crash left (run at boot)");
  auto* init = app.add_subcommand("init", "Create the configuration and identity key when missing, then print the public ID");
  auto* identity = app.add_subcommand("identity", "Print the host's public ID from its identity key");
  bool create = false;
  identity->add_flag("--create", create, "Create the identity key when it is missing (default: a missing key fails)")->multi_option_policy(once);
  auto* run = app.add_subcommand("run", "Run the host in the foreground until Ctrl+C");
  // Set last: a subcommand takes its parent's footer when it is added.
  app.footer("Without a subcommand: the launcher, which starts the host if needed and opens its administration page.");

  if (self_test_after_subcommand(argc, argv)) {
    std::fputs("The following argument was not expected: --self-test\nRun with --help for more information.\n",
               stderr);
    return ParseExit{2};
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A bare `service-control` or `windows-firewall` is answered with that subcommand's help.
    for (auto* sub : {service_control, firewall}) {
      if (argc >= 2 && sub->parsed() && std::string_view(argv[argc - 1]) == sub->get_name() &&
          sub->get_subcommands().empty()) {
        console::print_error(sub->help());
        return ParseExit{2};
      }
    }
    // The parser's answer may quote an argument: shown with its control characters escaped.
    std::ostringstream out, err;
    int status = app.exit(e, out, err);
    (void)console::print(escape_lines(out.str()));
    console::print_error(escape_lines(err.str()));
    return ParseExit{status == 0 ? 0 : 2};
  }

  // `self-test` stands alone; checked here rather than by the parser so that the help listing
  // does not mention the hidden option beside the others.
  for (auto* other : {config_opt, dns_opt, home_opt}) {
    if (self_test_opt->count() > 0 && other->count() > 0) {
      std::fprintf(stderr, "--self-test excludes %s\nRun with --help for more information.\n",
                   other->get_name().c_str());
      return ParseExit{2};
    }
  }

  Arguments args;
  if (config_opt->count() > 0) args.config = config;
  // Each text was checked by the parser already.
  for (const auto& text : dns_servers) args.dns_server.push_back(*common::ip_network::parse_address(text));
  if (home_opt->count() > 0) args.home_interface = home_interface;
  args.self_test = self_test;

  if (tray->parsed()) {
    args.command = command::Tray{};
  } else if (service_control->parsed()) {
    args.command = command::ServiceControl{sc_start->parsed() ? ServiceControlAction::Start : ServiceControlAction::Stop};
    (void)sc_stop;
  } else if (firewall->parsed()) {
    if (fw_apply->parsed()) {
      WindowsFirewallApply apply;
      apply.address = *common::ip_network::parse_ipv4(fw_address);
      apply.allowed_network = *parse_network_v4(fw_network);
      parse_u64(fw_apply_deadline, apply.approval_deadline);
      args.command = command::WindowsFirewall{apply};
    } else {
      WindowsFirewallRemove remove;
      parse_u64(fw_remove_deadline, remove.approval_deadline);
      args.command = command::WindowsFirewall{remove};
    }
  } else if (service->parsed()) {
    args.command = command::Service{};
  } else if (setup_link->parsed()) {
    args.command = command::SetupLink{};
  } else if (configure_admin->parsed()) {
    args.command = command::ConfigureAdmin{no_password};
  } else if (install->parsed()) {
    args.command = install_flags;
  } else if (uninstall->parsed()) {
    args.command = command::Uninstall{purge};
  } else if (remove_service->parsed()) {
    args.command = command::RemoveService{};
  } else if (run_boot_tasks->parsed()) {
    args.command = command::RunBootTasks{};
  } else if (init->parsed()) {
    args.command = command::Init{};
  } else if (identity->parsed()) {
    args.command = command::Identity{create};
  } else if (run->parsed()) {
    args.command = command::Run{};
  }
  return args;
}

}  // namespace ostrevane_host::command_line
