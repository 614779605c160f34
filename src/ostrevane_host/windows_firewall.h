// The one inbound firewall rule that lets other home devices reach the LAN administration page:
// its scripts composed (firewall_scripts.h) and run through the protected PowerShell with a
// deadline and 16,384 bytes a stream, the status read behind GET /api/network, the permission
// change behind POST /api/firewall, the removals of service removal and uninstall, and the
// elevated `windows-firewall` worker that a process without administrator rights starts through
// pkexec. The host keeps no record of the rule: the firewall is the only state.
//
//   auto status = co_await windows_firewall::read_status(scope);                  // {exists, matches, private}
//   auto changed = co_await windows_firewall::change_lan_permission(std::move(permit), scope, Action::Apply);
//   return windows_firewall::run_worker(windows_firewall::parse_worker_arguments(command));   // the worker mode
//
// A rule that carries the owned name but not exactly the owned properties is somebody else's:
// every script refuses to touch it, and the host never changes any other rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "common/error.h"
#include "common/ip_network.h"
#include "common/result.h"
#include "common/rt/semaphore.h"
#include "ostrevane_host/command_line.h"
#include "ostrevane_host/web_admin/decoded_answers.h"

namespace ostrevane_host::windows_firewall {

inline constexpr std::size_t kOutputLimit = 16'384;
inline constexpr std::chrono::seconds kScriptDeadline{30};
inline constexpr std::chrono::seconds kElevatedDeadline{130};
// The worker accepts an approval deadline at most this far ahead of its clock.
inline constexpr std::uint64_t kApprovalWindow = 90;

// The pair a permission is made for: the host's LAN address and the home subnet, host bits cleared.
struct Scope {
  boost::asio::ip::address_v4 address;
  common::ip_network::IpNetwork allowed_network;
  friend bool operator==(const Scope&, const Scope&) = default;
};

using Status = web_admin::Status;

enum class Body { Status, Apply, Remove, Existence };
enum class Action { Apply, Remove };

// The composed script: the prelude (with the scope's texts, all empty without one), the shared
// library and the body. "cannot locate the Ostrevane executable" or "Ostrevane executable path is
// not valid Unicode" when the running program cannot be named.
common::Result<std::string, common::Error> build_rule_script(const std::optional<Scope>& scope, Body body);

// Runs a script (wrapped so that a thrown text reaches standard error with exit code 1) and gives
// its standard output untrimmed. The child is ended and collected before any failure is reported.
boost::asio::awaitable<common::Result<std::string, common::Error>> run_firewall_script(std::string script,
                                                                                       std::chrono::seconds deadline);

// The rule state for the scope; "Windows returned invalid firewall status" for an answer that is
// not exactly the three booleans.
boost::asio::awaitable<common::Result<Status, common::Error>> read_status(Scope scope);

// The elevated relaunch of `program` with the worker command line `arguments`, through the
// consent prompt (pkexec), waiting for it; a worker exit other than 0 throws.
std::string run_as_script(std::string_view program, std::string_view arguments);

// The administrator check: true when this process may change the firewall itself.
boost::asio::awaitable<common::Result<bool, common::Error>> is_administrator();
// Applies (directly as root, else through the elevated worker) the body named by `action`.
boost::asio::awaitable<common::Result<void, common::Error>> elevated_firewall_change(Action action,
                                                                                      std::optional<Scope> scope);

// The permission change of POST /api/firewall: the state afterwards, or the one 503 refusal. The
// permit is held to the end, whatever happens, and released after the answer is formed. A process
// that cannot read the rule for want of administrator rights asks for approval at once and
// answers what the approved worker confirmed ({true, true, true} applied, {false, false, false}
// removed).
inline constexpr std::string_view kNotConfirmed =
    "The permission change could not be confirmed. Review the current Windows firewall status before relying on LAN "
    "access.";
struct ChangeRefused {
  unsigned status = 503;
  std::string_view message = kNotConfirmed;
};
boost::asio::awaitable<common::Result<Status, ChangeRefused>> change_lan_permission(common::rt::Semaphore::Permit permit,
                                                                                    Scope scope, Action action);

// Removes the owned rule as the running (administrator) process: service removal.
boost::asio::awaitable<common::Result<void, common::Error>> remove_lan_rule();
// True when a rule was found and removed (elevating when needed), false when none existed: uninstall.
boost::asio::awaitable<common::Result<bool, common::Error>> remove_lan_rule_if_present();
// The same two for synchronous callers: each runs on a runtime of its own and blocks until done.
common::Result<void, common::Error> remove_lan_rule_blocking();
common::Result<bool, common::Error> remove_lan_rule_if_present_blocking();

// The worker's command, as the host's command line parsed and typed it (every option required).
using FirewallWorkerAction = command_line::WindowsFirewallAction;
FirewallWorkerAction parse_worker_arguments(const command_line::command::WindowsFirewall& command);
// The worker command line after the executable, as the elevating side writes it.
std::string worker_command_line(Action action, const std::optional<Scope>& scope, std::uint64_t approval_deadline);

// The elevated worker: refuses an approval deadline that has passed or lies more than 90 s ahead
// of `now` (seconds since the Unix epoch; the wall clock when absent) before anything else runs,
// re-checks the scope, then runs the one script.
common::Result<void, common::Error> run_worker(const FirewallWorkerAction& action,
                                               std::optional<std::uint64_t> now = std::nullopt);

}  // namespace ostrevane_host::windows_firewall
