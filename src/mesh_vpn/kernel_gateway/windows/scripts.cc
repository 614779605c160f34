/*
 * Builds the text of the network scripts from fixed templates and the values of one call. Each
 * function in `scripts` fills the holes of its fragment and passes the result as the body to
 * script_with_arguments, directly or through the variant that adds the availability library. That
 * function looks up the system paths, fills the preamble and joins all pieces in a fixed order.
 * Nothing is run here: the callers get a string, or the first lookup failure. The watcher differs
 * in that it extends a script already composed.
 */
#include "mesh_vpn/kernel_gateway/windows/scripts.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "common/base64.h"
#include "common/io_error.h"
#include "mesh_vpn/kernel_gateway/windows/fragments.h"
#include "mesh_vpn/kernel_gateway/windows/libraries.h"
#include "mesh_vpn/kernel_gateway/windows/windows.h"

namespace mesh_vpn::kernel_gateway::windows {
namespace {

namespace fs = std::filesystem;

using Holes = std::vector<std::pair<std::string_view, std::string>>;

// The template with each "@@name@@" replaced by its value; every hole of the template is given.
std::string fill(std::string_view text, const Holes& holes) {
  // Copies plain text up to each pair of marks and puts the value in place of the name. For
  // "a@@id@@b" with id "7", the marks are at 1 and 5, the name is the 2 characters from 3, and
  // copying goes on at 7, giving "a7b". Only the template is searched, so a "@@" inside a value
  // stays as it is and is not filled. A name with no entry in `holes` leaves nothing in the
  // output.
  std::string out;
  out.reserve(text.size() + 256);
  for (std::size_t at = 0;;) {
    const std::size_t open = text.find("@@", at);
    if (open == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    const std::size_t close = text.find("@@", open + 2);
    out.append(text.substr(at, open - at));
    const std::string_view name = text.substr(open + 2, close - open - 2);
    for (const auto& [hole, value] : holes) {
      if (hole == name) out += value;
    }
    at = close + 2;
  }
}

std::string number(std::uint64_t value) { return std::to_string(value); }

}  // namespace

namespace powershell {

// Base64 has no quote character, so the text cannot end the quoted literal it stands in, whatever
// it holds. For example, "Hi" travels as SGk=.
std::string utf8_text_argument(std::string_view text) {
  std::string out(libraries::kTextHead);
  out += common::base64::encode(text, common::base64::kStandard);
  out += libraries::kTextTail;
  return out;
}

common::Result<std::string, VpnError> script_with_arguments(std::string_view body, std::string_view extra_library) {
  // All paths are looked up before any text is joined, so a failure returns its own error and
  // never a partial script.
  auto powershell = protected_system_tool("WindowsPowerShell/v1.0/powershell.exe");
  if (!powershell) return std::unexpected(powershell.error());
  auto pnputil = protected_system_tool("pnputil.exe");
  if (!pnputil) return std::unexpected(pnputil.error());
  auto system = native_system_directory();
  if (!system) return std::unexpected(system.error());
  auto runtime = native_runtime_directory();
  if (!runtime) return std::unexpected(runtime.error());
  std::error_code error;
  // The link names the executable of the running host process, which the preamble receives as the
  // owner.
  const fs::path owner = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(VpnError::io(common::IoError(error.value())));

  // Only the preamble is filled here. The libraries and `body` are appended as they are, so a
  // caller must have filled the holes of its fragment beforehand.
  std::string script = fill(libraries::kPreamble,
                            {{"owner_text", utf8_text_argument(owner.string())},
                             {"powershell_text", utf8_text_argument(powershell->string())},
                             {"pnputil_text", utf8_text_argument(pnputil->string())},
                             {"system_text", utf8_text_argument(system->string())},
                             {"runtime_text", utf8_text_argument(runtime->string())},
                             {"modules_text", utf8_text_argument((*system / "WindowsPowerShell/v1.0/Modules").string())}});
  // The order counts, since PowerShell runs a script from the top and knows a function only once
  // its definition has run: libraries first, then the guard's head, the body and the guard's tail.
  script += libraries::kLeaseLibrary;
  script += libraries::kFirewallLibrary;
  script += extra_library;
  script += libraries::kGuardHead;
  script += body;
  script += libraries::kGuardTail;
  return script;
}

common::Result<std::string, VpnError> script_with_availability_checks(std::string_view body) {
  return script_with_arguments(body, libraries::kAvailabilityLibrary);
}

}  // namespace powershell

namespace scripts {

common::Result<std::string, VpnError> preflight(std::string_view tunnel_name) {
  return powershell::script_with_availability_checks(
      fill(fragments::kPreflight, {{"name_text", powershell::utf8_text_argument(tunnel_name)}}));
}

common::Result<std::string, VpnError> stale_recovery() {
  return powershell::script_with_availability_checks(fragments::kStaleRecovery);
}

// The tunnel name goes in as a Base64 expression that PowerShell decodes; the process id and the
// time limit become plain decimal digits, such as 120 for the default limit.
common::Result<std::string, VpnError> acquire(std::string_view tunnel_name, const LeaseId& id, std::uint32_t owner_pid,
                                              std::string_view adapter_name, std::uint32_t task_time_limit_seconds) {
  return powershell::script_with_availability_checks(fill(fragments::kAcquire, {{"name_text", powershell::utf8_text_argument(tunnel_name)},
                                                                                {"id", id},
                                                                                {"pid", number(owner_pid)},
                                                                                {"adapter_name", std::string(adapter_name)},
                                                                                {"limit", number(task_time_limit_seconds)}}));
}

common::Result<std::string, VpnError> runtime_file_check(std::string_view path) {
  return powershell::script_with_availability_checks(
      fill(fragments::kRuntimeFileCheck, {{"path_text", powershell::utf8_text_argument(path)}}));
}

common::Result<std::string, VpnError> capture(const LeaseId& id, std::uint32_t interface_index) {
  return powershell::script_with_availability_checks(fill(fragments::kCapture, {{"id", id}, {"index", number(interface_index)}}));
}

// With the default lengths the holes v4_length and v6_length receive "24" and "64".
common::Result<std::string, VpnError> activate(const LeaseId& id, std::uint32_t interface_index, std::uint32_t ipv4_length,
                                               std::uint32_t ipv6_length) {
  return powershell::script_with_availability_checks(fill(fragments::kActivate, {{"id", id},
                                                                                  {"index", number(interface_index)},
                                                                                  {"v4_length", number(ipv4_length)},
                                                                                  {"v6_length", number(ipv6_length)}}));
}

// Without `owner_check` its hole is filled with an empty string and the check is simply absent.
// The check text is inserted as a value, so holes inside it would not be filled. This script is
// composed without the availability library, so its fragment cannot use anything from there.
common::Result<std::string, VpnError> release(const LeaseId& id, bool owner_check) {
  return powershell::script_with_arguments(
      fill(fragments::kRelease, {{"id", id}, {"owner_check", owner_check ? std::string(fragments::kOwnerCheck) : std::string()}}),
      {});
}

// Expects a script that is already composed, preamble included, and puts the watcher's head in
// front so that it runs first. With nothing left to look up, it cannot fail as the others do.
std::string watcher(std::string_view release_script) { return std::string(fragments::kWatcherHead) + std::string(release_script); }

}  // namespace scripts

}  // namespace mesh_vpn::kernel_gateway::windows
