// The Windows tools the host runs (PowerShell, icacls, rundll32) and the permission operations
// built on them. A tool comes only from the system directory that the host's key store records
// (never from PATH), gets exactly four environment variables, runs contained with a deadline,
// and has at most 4,096 bytes of each output stream kept; when a run fails, the tool and
// everything it started are ended and collected before the call returns.
//
//   auto sid = windows_system::current_user_sid();                      // "S-1-5-18" as root
//   if (auto ok = windows_system::restrict_directory_acl(dir); !ok) return ok.error();
//   windows_system::grant_with_icacls({dir, setup_user}, "launcher-key", key_bytes);
//
// Every call blocks its thread on a runtime of its own: call it from a plain or blocking-pool
// thread, never from one that drives an asynchronous runtime.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/result.h"

namespace ostrevane_host::windows_system {

inline constexpr std::size_t kOutputLimit = 4096;
inline constexpr std::chrono::seconds kToolDeadline{15};

enum class ProtectedTool { Icacls, PowerShell, Rundll32 };

// A tool ready to start: its absolute path, its arguments and its whole environment.
struct ProtectedCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // NAME=VALUE
};

struct CommandOutput {
  std::uint32_t exit_code = 0;
  std::string output;
  std::string errors;
};

// "exit code: " and the code in decimal, or 0x and lower-case hexadecimal when its top bit is set.
std::string exit_status_text(std::uint32_t code);

// The tool under the recorded system directory (SystemRoot of HKLM/SOFTWARE/Microsoft/Windows
// NT/CurrentVersion, <state root>/sysroot when unset) with SystemRoot, windir, PATH and
// PSModulePath set and nothing else. A relative SystemRoot is refused before any file is looked at.
common::Result<ProtectedCommand, common::Error> protected_tool_paths(ProtectedTool tool);
// PowerShell with "-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand" and the script
// as UTF-16LE in standard Base64.
common::Result<ProtectedCommand, common::Error> encoded_powershell_command(std::string_view script);
// The text as a PowerShell single-quoted literal: ' and U+2018..U+201B doubled, nothing else changed.
std::string powershell_literal(std::string_view text);

// Runs the command with its standard input empty and both streams collected under `deadline`.
common::Result<CommandOutput, common::Error> run_protected_command(const ProtectedCommand& command,
                                                                  std::chrono::steady_clock::duration deadline);
// Runs a script: its standard output (valid UTF-8, untrimmed), or "the protected Windows action
// failed: " and its trimmed standard error when it exits non-zero.
common::Result<std::string, common::Error> run_protected_action(std::string_view script,
                                                               std::chrono::steady_clock::duration deadline);
// The security identifier of the account this process runs as.
common::Result<std::string, common::Error> current_user_sid();
// Runs an icacls command: "Windows could not apply the local host permissions: " and the exit
// status text when it exits non-zero.
common::Result<void, common::Error> apply_acl_command(const ProtectedCommand& command);
// Gives the directory to the running account, SYSTEM and Administrators alone. A link is
// refused before any tool runs.
common::Result<void, common::Error> restrict_directory_acl(const std::filesystem::path& directory);

struct Storage {
  std::filesystem::path directory;
  std::optional<std::string> user_sid;  // granted read access to the file when set
};
// Writes `contents` as `file_name` in the storage directory (the administration storage writer,
// which restricts the directory), then grants the storage's user read access. Without a user no
// tool runs after the write.
common::Result<void, common::Error> grant_with_icacls(const Storage& storage, std::string_view file_name,
                                                     std::string_view contents);

}  // namespace ostrevane_host::windows_system
