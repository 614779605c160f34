// The front end of ostrevane-winshim, the program that stands in for the Windows tools
// (powershell.exe, pnputil.exe, icacls.exe, rundll32.exe) under the host's platform root: it
// takes exactly the command lines the host's network-command runner gives, and only the fixed
// launcher that every script travels in, and hands the unpacked script to the recognisers
// (scripts.h); the host's own scripts, sent whole as an encoded command, and its icacls command
// lines (icacls.h) have recognisers of their own. Everything
// else is refused with exit code 1 and one line on standard error, "Windows management bootstrap
// failed: " and the reason: the stand-in never runs what it does not know.
//
//   auto outcome = ostrevane_winshim::run({.program = "/var/lib/ostrevane/sysroot/System32/pnputil.exe",
//                                          .arguments = {...}, .system_root = getenv("SystemRoot")});
//   write(1, outcome.output); write(2, outcome.errors); exit(outcome.exit_code);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace ostrevane_winshim {

struct Invocation {
  std::filesystem::path program;        // this program's own file (/proc/self/exe)
  std::vector<std::string> arguments;   // after its name
  std::optional<std::string> system_root;
};

struct Outcome {
  int exit_code = 0;
  std::string output;
  std::string errors;
};

// The largest script the launcher unpacks.
inline constexpr std::size_t kScriptLimit = 4u << 20;

// The refusal of a bootstrap: exit code 1 and the launcher's line with `reason`.
Outcome refused(std::string_view reason);

// True when `program` lies inside the System32 directory of `system_root` (both as given: the
// caller resolves links).
bool inside_system_root(const std::filesystem::path& program, const std::filesystem::path& system_root);

// The script inside a packed command: the launcher's two parts verbatim around standard Base64
// of a gzip stream; the reason otherwise.
common::Result<std::string, std::string> unpack(std::string_view packed);
// The packed command of a PowerShell command line: "-NoLogo", "-NoProfile", "-NonInteractive",
// then "-Command" and the packed command, or "-EncodedCommand" and its UTF-16LE in Base64.
common::Result<std::string, std::string> packed_command(const std::vector<std::string>& arguments);

// The whole program: checks the platform root and the command line, unpacks and runs the script.
Outcome run(const Invocation& invocation);

}  // namespace ostrevane_winshim
