// The command line of ostrevane-host: the parsed `Arguments` record and the parser that builds it.
//
//   auto parsed = command_line::parse(argc, argv);
//   if (auto* exit = std::get_if<command_line::ParseExit>(&parsed)) return exit->status;
//   const auto& args = std::get<command_line::Arguments>(parsed);
//
// One executable serves every role; the subcommand chooses it. `config`, `dns-server` and
// `home-interface` are global (accepted before and after the subcommand, at any depth);
// `self-test` is accepted only before the subcommand and never beside another top-level option.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/network_v4.hpp>

#include "common/ip_network.h"

namespace ostrevane_host::command_line {

enum class ServiceControlAction { Start, Stop };

struct WindowsFirewallApply {
  boost::asio::ip::address_v4 address;
  boost::asio::ip::network_v4 allowed_network;  // kept as typed: host bits are not cleared
  std::uint64_t approval_deadline = 0;
};
struct WindowsFirewallRemove {
  std::uint64_t approval_deadline = 0;
};
using WindowsFirewallAction = std::variant<WindowsFirewallApply, WindowsFirewallRemove>;

struct ForwardingFlags {
  bool userspace_forwarding = false;
  bool kernel_forwarding = false;
  bool allow_firewall_forwarding = false;
};

namespace command {
struct Tray {};
struct ServiceControl {
  ServiceControlAction action;
};
struct WindowsFirewall {
  WindowsFirewallAction action;
};
struct Service {};
struct SetupLink {};
struct ConfigureAdmin {
  bool no_password = false;
};
struct Install {
  ForwardingFlags forwarding;
  bool unattended = false;
};
struct Uninstall {
  bool purge = false;
};
struct RemoveService {};
// Runs the native forwarding cleanup tasks that a machine crash left (the boot unit's mode).
struct RunBootTasks {};
struct Init {};
struct Identity {
  bool create = false;
};
struct Run {};
}  // namespace command

using HostCommand =
    std::variant<command::Tray, command::ServiceControl, command::WindowsFirewall, command::Service,
                 command::SetupLink, command::ConfigureAdmin, command::Install, command::Uninstall,
                 command::RemoveService, command::Init, command::Identity, command::Run, command::RunBootTasks>;

struct Arguments {
  std::optional<std::string> config;
  std::vector<common::ip_network::IpAddress> dns_server;  // in command-line order
  std::optional<std::string> home_interface;
  bool self_test = false;
  std::optional<HostCommand> command;
};

// The parser ended the process's work: a refused command line (status 2, usage error on the
// error stream) or a help or version request (status 0, on standard output).
struct ParseExit {
  int status;
};

// Parses argv (argv[0], the program path, is skipped).
std::variant<Arguments, ParseExit> parse(int argc, const char* const* argv);

}  // namespace ostrevane_host::command_line
