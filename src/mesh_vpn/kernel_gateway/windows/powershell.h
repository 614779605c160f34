// PowerShell as the VPN runtime starts it: the packed form a script travels in, and the child
// that runs it (the protected powershell.exe with fixed switches and a cleared environment).
//
//   auto child = powershell::command(script, /*kill_on_drop=*/true, /*pipe_stdin=*/false);
//   auto packed = powershell::packed_script(script);      // launcher head + Base64(gzip) + tail
//   auto task_argument = powershell::encoded_command(cleanup_script);   // for -EncodedCommand
//
// A script reaches the child only inside the packed command, so nothing of it (an argument with
// quotes or a "; rm -rf /") is ever read by a command line: the child sees Base64 between two
// fixed texts. The child gets exactly the variables SystemRoot and windir (the Windows
// directory), PATH (the system directory) and PSModulePath, whatever the host's environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/kernel_gateway/windows/process.h"

namespace mesh_vpn::kernel_gateway::windows::powershell {

// The packed command's limit in UTF-16 code units (a character outside the Basic Multilingual
// Plane counts two).
inline constexpr std::size_t kPackedCommandLimit = 32'000;

// The UTF-16 code units of a UTF-8 text (an ill-formed sequence counts as one U+FFFD).
std::size_t utf16_units(std::string_view text);
// The text as UTF-16 code units in little-endian byte order (an ill-formed sequence: one U+FFFD).
std::vector<std::uint8_t> utf16le(std::string_view text);
// True when a packed command fits the limit.
bool within_argument_limit(std::string_view packed);

// The launcher around the script's UTF-8 bytes, gzip (level 9, default header) in standard
// Base64 with padding. Compression failures: "cannot prepare native cleanup task: " (writing) or
// "cannot finish native cleanup task: " (finishing) and zlib's text.
common::Result<std::string, VpnError> packed_script(std::string_view script);
// The packed command as UTF-16LE bytes in standard Base64 with padding.
common::Result<std::string, VpnError> encoded_command(std::string_view script);

// Starts the protected PowerShell with "-NoLogo", "-NoProfile", "-NonInteractive", "-Command"
// and the packed script; standard output and error are pipes, standard input a pipe when
// `pipe_stdin` (one page: a child that does not read soon blocks its writer), else empty. With
// `kill_on_drop` the child is contained and ends with its handle; without, it is started alone
// and outlives the handle (the crash-cleanup watcher). Failures, in their order: the protected
// paths' own, "protected Windows directory is unavailable", packing, "Windows management command
// exceeded its argument limit" (nothing started), "cannot start Windows network management: ".
common::Result<process::Child, VpnError> command(std::string_view script, bool kill_on_drop, bool pipe_stdin);
// The protected PowerShell with the fixed switches and "-EncodedCommand" `encoded_command` (a
// boot task's journalled command), contained, with no input.
common::Result<process::Child, VpnError> encoded(std::string_view encoded_command);
// The same with standard input piped exactly when the child outlives its handle.
inline common::Result<process::Child, VpnError> command(std::string_view script, bool kill_on_drop) {
  return command(script, kill_on_drop, !kill_on_drop);
}

}  // namespace mesh_vpn::kernel_gateway::windows::powershell
