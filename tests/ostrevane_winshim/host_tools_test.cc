// The stand-in's answers to the host's own tools: the scripts sent whole as an encoded command,
// the icacls command lines, and the record directory it trusts.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "ostrevane_winshim/front_end.h"
#include "ostrevane_winshim/encoded_command.h"
#include "ostrevane_winshim/icacls.h"
#include "ostrevane_winshim/record.h"
#include "support/temp_dir.h"

namespace ostrevane_winshim_host_tools_test {

namespace fs = std::filesystem;
using ostrevane_winshim::Invocation;
using ostrevane_winshim::Outcome;

const std::string kRoot = "/var/lib/ostrevane/sysroot";

using ostrevane_winshim_test::utf16le_base64;

Outcome encoded(std::string_view script) {
  return ostrevane_winshim::run({.program = kRoot + "/System32/WindowsPowerShell/v1.0/powershell.exe",
                                 .arguments = {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", utf16le_base64(script)},
                                 .system_root = kRoot});
}
Outcome icacls(std::vector<std::string> arguments) {
  return ostrevane_winshim::run({.program = kRoot + "/System32/icacls.exe", .arguments = std::move(arguments), .system_root = kRoot});
}

TEST(WinshimHostScripts, RecognisedByTheirWholeTextAndNothingElseAnswered) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  const std::string me = ::geteuid() == 0 ? "S-1-5-18" : "S-1-22-1-" + std::to_string(::geteuid());
  const std::string unknown = "this script is not one the Windows tool stand-in knows\n";
  const std::string run_as =
      "$ErrorActionPreference='Stop'; $process=Start-Process -FilePath '/usr/bin/ostrevane-host' -ArgumentList ";
  const std::string run_as_tail =
      " -Verb RunAs -WindowStyle Hidden -Wait -PassThru; if ($process.ExitCode -ne 0) { throw 'Ostrevane service control failed.' }";
  const std::string box = "$ErrorActionPreference='Stop'; Add-Type -AssemblyName PresentationFramework; "
                          "[void][System.Windows.MessageBox]::Show(";
  struct Case {
    std::string what, script;
    int code;
    std::string output, errors;
  } cases[] = {
      {"the user identifier", "$ErrorActionPreference='Stop'; [Security.Principal.WindowsIdentity]::GetCurrent().User.Value", 0,
       me + "\n", ""},
      {"the administrator check",
       "[Security.Principal.WindowsPrincipal]::new([Security.Principal.WindowsIdentity]::GetCurrent()).IsInRole([Security."
       "Principal.WindowsBuiltInRole]::Administrator)",
       0, ::geteuid() == 0 ? "True\n" : "False\n", ""},
      {"the identifier with a space more", "$ErrorActionPreference='Stop';  [Security.Principal.WindowsIdentity]::GetCurrent().User.Value",
       1, "", unknown},
      {"a message box without a desktop", box + "'it''s down', 'Ostrevane', 'OK', 'Error')", 0, "", "it's down\n"},
      {"a message box whose text ends early", box + "'a' + 'b', 'Ostrevane', 'OK', 'Error')", 1, "", unknown},
      {"a relaunch whose arguments need quoting", run_as + "'service-control \"start\"'" + run_as_tail, 1, "", unknown},
      {"a relaunch with an empty word", run_as + "'service-control  start'" + run_as_tail, 1, "", unknown},
      {"a relaunch of a relative program",
       "$ErrorActionPreference='Stop'; $process=Start-Process -FilePath 'ostrevane-host' -ArgumentList 'service-control start'" +
           run_as_tail,
       1, "", unknown},
      {"a relaunch that throws another text", run_as + "'service-control start'" +
                                                  " -Verb RunAs -WindowStyle Hidden -Wait -PassThru; if ($process.ExitCode -ne 0) { throw 'x' }",
       1, "", unknown},
      {"anything else", "Remove-Item -Recurse -Force C:\\", 1, "", unknown},
  };
  for (const auto& c : cases) {
    const Outcome out = encoded(c.script);
    EXPECT_EQ(out.exit_code, c.code) << c.what;
    EXPECT_EQ(out.output, c.output) << c.what;
    EXPECT_EQ(out.errors, c.errors) << c.what;
  }
}

TEST(WinshimIcacls, OnlyTheHostsTwoCommandLinesAndKnownAccounts) {
  const std::string unexpected = "icacls: unexpected command line\n";
  const std::vector<std::vector<std::string>> refused = {
      {"/tmp/x", "/inheritance:r", "/grant:r", "*S-1-5-21-1-2:(OI)(CI)F", "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F", "/Q"},
      {"/tmp/x", "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F", "*S-1-5-18:(OI)(CI)F", "/Q"},
      {"/tmp/x", "/grant", "*S-1-22-1-1000:(F)", "/Q"},
      {"/tmp/x", "/grant", "S-1-22-1-1000:(R)", "/Q"},
      {"/tmp/x", "/reset"},
      {},
  };
  for (const auto& arguments : refused) {
    const Outcome out = icacls(arguments);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.errors, unexpected) << (arguments.empty() ? "" : arguments.back());
  }
  support::TempDir dir;
  fs::create_directory_symlink(dir.path(), dir.path() / "link");
  const Outcome through_link = icacls({(dir.path() / "link").string(), "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                                       "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F", "/Q"});
  EXPECT_EQ(through_link.exit_code, 1) << "a link is never followed";
  EXPECT_EQ(icacls({(dir.path() / "missing").string(), "/grant", "*S-1-22-1-1000:(R)", "/Q"}).exit_code, 1);

  struct Sid {
    std::string text;
    std::optional<std::uint32_t> uid;
  } sids[] = {{"S-1-5-18", 0u},          {"S-1-5-32-544", 0u},         {"S-1-22-1-1000", 1000u},
              {"S-1-22-1-4294967295", {}}, {"S-1-22-1-", {}},            {"S-1-22-1-12a", {}},
              {"S-1-22-2-1000", {}},     {"S-1-22-1-99999999999", {}}};
  for (const auto& s : sids) EXPECT_EQ(ostrevane_winshim::icacls::uid_of_sid(s.text), s.uid) << s.text;
}

TEST(WinshimRecord, OnlyADirectoryNobodyElseCanWriteTurnsRecordModeOn) {
  support::TempDir root;
  EXPECT_EQ(ostrevane_winshim::record::directory(root.path()), std::nullopt);
  const fs::path dir = root.path() / "winshim-record";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0700));
  EXPECT_EQ(ostrevane_winshim::record::directory(root.path()), dir);
  fs::permissions(dir, fs::perms(0770));
  EXPECT_EQ(ostrevane_winshim::record::directory(root.path()), std::nullopt) << "group-writable";
  fs::remove(dir);
  support::TempDir elsewhere;
  fs::permissions(elsewhere.path(), fs::perms(0700));
  fs::create_directory_symlink(elsewhere.path(), dir);
  EXPECT_EQ(ostrevane_winshim::record::directory(root.path()), std::nullopt) << "a link";
}

}  // namespace ostrevane_winshim_host_tools_test
