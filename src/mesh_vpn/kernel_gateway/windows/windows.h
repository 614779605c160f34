// The Windows side of kernel forwarding, as far as this host uses it: the trusted locations that
// system tools, the native runtime files and the protected machine-wide state come from.
//
//   auto powershell = kernel_gateway::windows::protected_system_tool("WindowsPowerShell/v1.0/powershell.exe");
//   auto runtime = kernel_gateway::windows::native_runtime_directory();   // <Windows>/OstrevaneNative
//   auto program_data = kernel_gateway::windows::protected_program_data_dir();
//
// The Windows directory is the platform root named by the `SystemRoot` value of
// HKLM/SOFTWARE/Microsoft/Windows NT/CurrentVersion in the host's key store, or
// <state root>/sysroot when no value is set. Tools are resolved with every link followed and
// must stay inside the directory that really holds `System32/cmd.exe`; nothing is cached.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::kernel_gateway::windows {

inline constexpr std::string_view kNativeRuntimeDirectory = "OstrevaneNative";

// `KernelForwarding`: "Windows native host forwarding is unavailable: " + message + "; select ...".
VpnError windows_unavailable(std::string message);

// The executable at `relative` below the canonical system directory, as its canonical path.
// `KernelForwarding`/Windows: "protected Windows directory is not absolute", "cannot resolve
// native Windows executable: " + the system's text, "Windows executable escapes its protected
// system directory" (outside it after resolution, or not a regular file), and the key store's
// failures as "cannot inspect protected Windows directory: " (the key) or "cannot read protected
// Windows directory: " (the value).
common::Result<std::filesystem::path, VpnError> protected_system_tool(std::string_view relative);
// The directory that really holds cmd.exe; "native system directory is unavailable" without one.
common::Result<std::filesystem::path, VpnError> native_system_directory();
// "OstrevaneNative" in the parent of the system directory; "native runtime directory is unavailable".
common::Result<std::filesystem::path, VpnError> native_runtime_directory();
// The Windows directory as the system reports it: `Io` when it cannot be read, `Security`
// "Windows admin-only storage check failed: protected Windows directory is not absolute".
common::Result<std::filesystem::path, VpnError> system_windows_directory();

// The ProgramData folder; `Route` "Home route recovery journal ownership or contents are
// invalid" when it is not absolute.
common::Result<std::filesystem::path, VpnError> protected_program_data_dir();

// A resolved path without the verbatim prefix "\\?\" that canonicalization may add, when the
// path is valid UTF-8 text; otherwise unchanged.
std::string without_verbatim_prefix(std::string path);

}  // namespace mesh_vpn::kernel_gateway::windows
