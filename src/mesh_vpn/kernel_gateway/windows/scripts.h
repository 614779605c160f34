// The native network scripts as the host composes them: preamble, libraries, transition guard
// and one of the fragment bodies (libraries.h, fragments.h), with outside text only ever as
// Base64. Every change that native forwarding makes to the system is one of these scripts run
// through the network-command runner.
//
//   auto script = scripts::release(lease_id, /*owner_check=*/true);     // the composed text
//   if (script) auto answer = co_await runner.run(*script);
//   std::string expression = powershell::utf8_text_argument("Home \"tunnel\"");
//
// Composition fails with the protected paths' own failures (windows.h) or `Io` when the host's
// own executable path cannot be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::kernel_gateway::windows {

namespace powershell {

// "[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('<Base64 of the UTF-8>'))".
std::string utf8_text_argument(std::string_view text);
// The preamble with the trusted paths, the lease and firewall libraries, `extra_library`, and the
// transition guard around `body`.
common::Result<std::string, VpnError> script_with_arguments(std::string_view body, std::string_view extra_library);
// The same with the availability library as the extra library.
common::Result<std::string, VpnError> script_with_availability_checks(std::string_view body);

}  // namespace powershell

namespace scripts {

// The lease identifier in its 36-character form (lower-case hexadecimal digits).
using LeaseId = std::string;

common::Result<std::string, VpnError> preflight(std::string_view tunnel_name);
common::Result<std::string, VpnError> stale_recovery();
// The acquire script reads the encoded cleanup command from its standard input.
common::Result<std::string, VpnError> acquire(std::string_view tunnel_name, const LeaseId& id, std::uint32_t owner_pid,
                                              std::string_view adapter_name, std::uint32_t task_time_limit_seconds = 120);
common::Result<std::string, VpnError> runtime_file_check(std::string_view path);
common::Result<std::string, VpnError> capture(const LeaseId& id, std::uint32_t interface_index);
common::Result<std::string, VpnError> activate(const LeaseId& id, std::uint32_t interface_index,
                                               std::uint32_t ipv4_length = 24, std::uint32_t ipv6_length = 64);
// With `owner_check` the release refuses a lease whose owner is still alive.
common::Result<std::string, VpnError> release(const LeaseId& id, bool owner_check);
// The crash-cleanup watcher's script: the readiness line, the wait for the end of its input,
// then `release_script` (a Release script without the owner check).
std::string watcher(std::string_view release_script);

}  // namespace scripts

}  // namespace mesh_vpn::kernel_gateway::windows
