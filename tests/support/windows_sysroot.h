// A test's platform root for the Windows management tools: a machine-wide data folder of the
// test's own (ProgramData, set for the test's process while the value lives) holding the default
// <state root>/sysroot with System32/cmd.exe, and in it either the real stand-in program
// (ostrevane-winshim, copied as powershell.exe, pnputil.exe, icacls.exe and rundll32.exe, as
// scripts/setup installs it) or
// a scripted fake PowerShell. Needs root: the key store that may name another root is
// administrators-only.
//
//   support::WindowsSysroot sysroot;
//   sysroot.install_winshim();                           // or:
//   sysroot.install_fake_powershell("echo \"$5\" > " + record);   // a shell body; $1..$5 the switches
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/paths.h"
#include "support/temp_dir.h"

namespace support {

// The built stand-in as the Windows tools of the platform root <program_data>/ostrevane/sysroot,
// with System32/cmd.exe marking its system directory: regular copies, never links (the tools
// are resolved with links followed). For a host process started with ProgramData=program_data.
inline void install_winshim_under(const std::filesystem::path& program_data) {
  const auto system = program_data / "ostrevane" / "sysroot" / "System32";
  std::filesystem::create_directories(system / "WindowsPowerShell" / "v1.0");
  for (const auto& target : {system / "WindowsPowerShell" / "v1.0" / "powershell.exe", system / "pnputil.exe",
                             system / "icacls.exe", system / "rundll32.exe"}) {
    std::filesystem::copy_file(winshim_executable(), target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms(0755));
  }
  if (!std::filesystem::exists(system / "cmd.exe")) write_file(system / "cmd.exe", "cmd");
}

class WindowsSysroot {
 public:
  WindowsSysroot() {
    ::setenv("ProgramData", dir_.path().c_str(), 1);
    std::filesystem::create_directories(system() / "WindowsPowerShell" / "v1.0");
    write_file(system() / "cmd.exe", "cmd");
  }
  ~WindowsSysroot() { ::unsetenv("ProgramData"); }
  WindowsSysroot(const WindowsSysroot&) = delete;
  WindowsSysroot& operator=(const WindowsSysroot&) = delete;

  std::filesystem::path root() const { return dir_.path() / "ostrevane" / "sysroot"; }
  std::filesystem::path system() const { return root() / "System32"; }
  std::filesystem::path powershell() const { return system() / "WindowsPowerShell" / "v1.0" / "powershell.exe"; }
  // A scratch folder of the test beside the platform root.
  std::filesystem::path scratch() const { return dir_.path(); }

  // Regular copies of the built stand-in, never links (the tools are resolved with links followed).
  void install_winshim() const { install_winshim_under(dir_.path()); }
  // The stand-in's record mode: a fresh folder winshim-record (0700) under the root holding the
  // given tables (file name to content), where the stand-in records each tool start as call-N.
  std::filesystem::path record_mode(const std::vector<std::pair<std::string, std::string>>& tables = {}) const {
    const auto record = root() / "winshim-record";
    std::filesystem::remove_all(record);
    std::filesystem::create_directories(record);
    std::filesystem::permissions(record, std::filesystem::perms(0700));
    for (const auto& [name, content] : tables) write_file(record / name, content);
    return record;
  }
  // The tool starts recorded since record_mode.
  int recorded_calls() const {
    int n = 0;
    while (std::filesystem::exists(root() / "winshim-record" / ("call-" + std::to_string(n + 1)))) ++n;
    return n;
  }
  // A shell program in PowerShell's place. It starts with the cleared environment the runner
  // gives (PATH is the system directory), so the body gets the usual PATH set first.
  void install_fake_powershell(const std::string& body) const {
    write_file(powershell(), "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + "\n");
    std::filesystem::permissions(powershell(), std::filesystem::perms(0755));
  }

 private:
  TempDir dir_;
};

}  // namespace support
