// The protected tool runner and the permission operations, against the real stand-in installed
// in a platform root of the test's own; its record mode shows what each tool was given.
#include "ostrevane_host/windows_system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrevane_host/host_files.h"
#include "platform/key_store.h"
#include "support/temp_dir.h"
#include "support/windows_sysroot.h"

namespace ostrevane_host_windows_system_test {

namespace fs = std::filesystem;
namespace ws = ostrevane_host::windows_system;
using namespace std::chrono_literals;

// One start of a tool as the stand-in recorded it.
struct Call {
  std::string argv0;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  // Stays empty when the tool's record has no script entry, which differs from an empty script.
  std::optional<std::string> script;
};

// Returns only standard output. The exit status is dropped and a failed popen gives an empty
// string, so callers can judge a command by its text alone.
std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// The processes left of a run: any that runs a tool of the platform root, and any child of this
// process (a zombie included).
std::vector<std::string> left_over(const fs::path& root) {
  std::vector<std::string> found;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    // Only the all-digit names in /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Reading the link fails for a process that has just ended and for a zombie. The error code
    // keeps that from throwing, and the parent check below still catches a zombie child.
    std::error_code ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    // A plain text prefix test against the resolved path that /proc gives, so root must be
    // canonical, as the caller makes it.
    if (!ec && exe.string().starts_with(root.string())) found.push_back(pid + " runs " + exe.string());
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The stat line reads "412 (name) Z 400 ...". The name may itself hold spaces or parentheses,
    // so the last ')' marks its end. Two characters further on, the rest is "Z 400 ...", which
    // gives state Z and parent 400.
    const auto close = line.rfind(')');
    // An empty line means the process went away during the scan.
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == self) found.push_back(pid + " is a child in state " + state);
  }
  return found;
}

struct WindowsSystem : ::testing::Test {
  // Optional so that it is built only after the root check in SetUp; a skipped test never creates
  // one.
  std::optional<support::WindowsSysroot> sysroot;
  fs::path root, record;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the key store is administrators-only: needs root";
    sysroot.emplace();
    sysroot->install_winshim();
    root = sysroot->root();
  }
  // Turns record mode on (with the given tables: file name to content).
  void record_mode(const std::map<std::string, std::string>& tables = {}) {
    // The directory's presence is what switches recording on, and removing it switches recording
    // off again. Starting from an empty one drops the earlier calls and tables, so numbering
    // begins at call-1 each time.
    record = root / "winshim-record";
    fs::remove_all(record);
    fs::create_directory(record);
    fs::permissions(record, fs::perms(0700));
    for (const auto& [name, content] : tables) support::write_file(record / name, content);
  }
  // Reads call-1, call-2 and so on, and stops at the first number that is missing. record_mode has
  // to run first, since it sets the directory that is searched.
  std::vector<Call> calls() const {
    std::vector<Call> out;
    for (int n = 1; fs::exists(record / ("call-" + std::to_string(n))); ++n) {
      const std::string bytes = support::read_text(record / ("call-" + std::to_string(n)));
      Call call;
      for (std::size_t at = 0; at < bytes.size();) {
        // Entries end in a NUL rather than a line feed, so a script or argument may span lines.
        // The step to end + 1 relies on every entry having that NUL.
        const std::size_t end = bytes.find('\0', at);
        const std::string entry = bytes.substr(at, end - at);
        at = end + 1;
        // Splits at the first '=' only: "env=PATH=/x" becomes key "env" and value "PATH=/x".
        const std::string key = entry.substr(0, entry.find('=')), value = entry.substr(entry.find('=') + 1);
        if (key == "argv0") call.argv0 = value;
        if (key == "arg") call.arguments.push_back(value);
        if (key == "env") call.environment.push_back(value);
        if (key == "script") call.script = value;
      }
      out.push_back(std::move(call));
    }
    return out;
  }
  fs::path scratch(const std::string& name) const { return sysroot->scratch() / name; }
};

TEST_F(WindowsSystem, ToolsGetExactlyFourVariablesAndComeFromTheSystemDirectoryNeverFromPath) {
  record_mode();
  // A PATH of the host's own that holds an icacls of its own: never run.
  const fs::path decoy = scratch("decoy");
  fs::create_directories(decoy);
  // The decoy leaves a marker file if it is ever started, and the test later checks that the
  // marker is absent. Both spellings are planted, with and without the .exe ending.
  support::write_file(decoy / "icacls.exe", "#!/bin/sh\ntouch " + scratch("decoy-ran").string() + "\n");
  support::write_file(decoy / "icacls", "#!/bin/sh\ntouch " + scratch("decoy-ran").string() + "\n");
  fs::permissions(decoy / "icacls.exe", fs::perms(0755));
  fs::permissions(decoy / "icacls", fs::perms(0755));
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (decoy.string() + ":" + old_path).c_str(), 1);
  const fs::path dir = scratch("state");
  fs::create_directory(dir);
  auto restricted = ws::restrict_directory_acl(dir);
  ::setenv("PATH", old_path.c_str(), 1);
  // PATH is put back before this line because a failed ASSERT leaves the test at once and would
  // otherwise pass the changed PATH on to later tests in the process.
  ASSERT_TRUE(restricted) << restricted.error().full_text();
  EXPECT_FALSE(fs::exists(scratch("decoy-ran")));

  const auto recorded = calls();
  // One restriction takes two tools: PowerShell to learn the account's identifier, then icacls to
  // set the permissions.
  ASSERT_EQ(recorded.size(), 2u);
  const std::string r = root.string();
  const std::vector<std::string> environment = {
      "SystemRoot=" + r, "windir=" + r, "PATH=" + r + "/System32;" + r + "/System32/WindowsPowerShell/v1.0",
      "PSModulePath=" + r + "/System32/WindowsPowerShell/v1.0/Modules"};
  // Compares the whole list, so an extra variable fails as surely as a missing one.
  for (const auto& call : recorded) EXPECT_EQ(call.environment, environment);
  EXPECT_EQ(recorded[0].argv0, r + "/System32/WindowsPowerShell/v1.0/powershell.exe");
  EXPECT_EQ(recorded[0].script,
            "$ErrorActionPreference='Stop'; [Security.Principal.WindowsIdentity]::GetCurrent().User.Value");
  EXPECT_EQ(recorded[1].argv0, r + "/System32/icacls.exe");
  // The running account first, then SYSTEM, then Administrators.
  EXPECT_EQ(recorded[1].arguments,
            (std::vector<std::string>{dir.string(), "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                                      "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F", "/Q"}));
}

TEST_F(WindowsSystem, RunsEndWithinTheirLimitsAndLeaveNothingBehind) {
  const std::string sid_script =
      "$ErrorActionPreference='Stop'; [Security.Principal.WindowsIdentity]::GetCurrent().User.Value";
  struct Case {
    std::string what;
    std::map<std::string, std::string> tables;
    std::chrono::milliseconds deadline;
    std::string expected;  // "ok: " and the output, or the error
  } cases[] = {
      {"4,096 bytes pass", {{"flood", "powershell.exe 4096\n"}}, 15'000ms, "ok: " + std::string(4096, 'x')},
      {"4,097 bytes", {{"flood", "powershell.exe 4097\n"}, {"sleep", "powershell.exe 600\n"}}, 15'000ms,
       "the protected Windows action returned oversized output"},
      {"4,097 error bytes", {{"errors", "powershell.exe " + std::string(4097, 'e') + "\n"}}, 15'000ms,
       "the protected Windows action returned oversized output"},
      {"a hung tool", {{"sleep", "powershell.exe 600\n"}}, 300ms, "the protected Windows action exceeded its deadline"},
      {"a hung tool with a grandchild in its own session", {{"orphan", "powershell.exe 600\n"}, {"sleep", "powershell.exe 600\n"}},
       300ms, "the protected Windows action exceeded its deadline"},
      {"a grandchild in its own session holding the streams ends with the tool", {{"orphan", "powershell.exe 600\n"}},
       15'000ms, "ok: "},
      {"exit 1 with a word and a line feed", {{"code", "powershell.exe 1\n"}, {"errors", "powershell.exe word\\n\n"}},
       15'000ms, "the protected Windows action failed: word"},
      {"exit 0 with errors: the output untrimmed",
       {{"output", "powershell.exe  out \\n\n"}, {"errors", "powershell.exe a warning\n"}}, 15'000ms, "ok:  out \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's tables, so a sleep or flood cannot carry over into the next one.
    record_mode(c.tables);
    const auto began = std::chrono::steady_clock::now();
    auto ran = ws::run_protected_action(sid_script, c.deadline);
    // Success and failure are folded into one string, so an unexpected result prints its own text
    // in the failure message.
    EXPECT_EQ(ran ? "ok: " + *ran : ran.error().full_text(), c.expected);
    // The bound lies below the 15 s deadline and far below the 600 s sleeps. The oversized case
    // with a sleep therefore passes only if the tool is stopped on its output, without waiting for
    // the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 14s) << "ended by its deadline or its end, not by a sleep";
    // Checked after every case, so a grandchild in its own session or an unreaped child is pinned
    // to the case that left it.
    EXPECT_EQ(left_over(fs::canonical(root)), std::vector<std::string>{});
  }
}

TEST_F(WindowsSystem, TheUserIdentifierIsCheckedAsWindowsWritesIt) {
  // The table is a single line, so the line end after the first identifier is written as escape
  // characters. It has to be trimmed off, while an empty answer, a lower-case "s" and a non-ASCII
  // character are refused.
  struct Case {
    std::string output;
    std::string expected;
  } cases[] = {
      {"S-1-5-18\\r\\n", "S-1-5-18"},
      {"S-1-22-1-1000", "S-1-22-1-1000"},
      {"", "Windows returned an invalid user security identifier"},
      {"s-1-5-18", "Windows returned an invalid user security identifier"},
      {"S-1-5-\xC3\xA9", "Windows returned an invalid user security identifier"},
  };
  for (const auto& c : cases) {
    record_mode({{"output", "powershell.exe " + c.output + "\n"}});
    auto sid = ws::current_user_sid();
    EXPECT_EQ(sid ? *sid : sid.error().full_text(), c.expected) << c.output;
  }
  fs::remove_all(record);
  // The stand-in itself answers for the account the host runs as.
  EXPECT_EQ(ws::current_user_sid().value_or("failed"), "S-1-5-18");
}

TEST_F(WindowsSystem, ToolResolutionRefusesWhatIsNotThere) {
  // A missing icacls fails icacls requests only.
  fs::remove(sysroot->system() / "icacls.exe");
  EXPECT_EQ(ws::protected_tool_paths(ws::ProtectedTool::Icacls).error().full_text(),
            "the required Windows tool is unavailable in the protected system directory");
  EXPECT_TRUE(ws::protected_tool_paths(ws::ProtectedTool::PowerShell));
  fs::remove(sysroot->powershell());
  // With both icacls and PowerShell gone, Rundll32 still resolves: each request depends on its own
  // tool only.
  EXPECT_TRUE(ws::protected_tool_paths(ws::ProtectedTool::Rundll32));
  // A directory carrying the tool's name does not count as the tool.
  fs::create_directory(sysroot->system() / "icacls.exe");
  EXPECT_EQ(ws::protected_tool_paths(ws::ProtectedTool::Icacls).error().full_text(),
            "the required Windows tool is unavailable in the protected system directory");

  // A relative SystemRoot is refused before any file is looked at: a relative root that holds
  // every tool changes nothing.
  const fs::path cwd = fs::current_path();
  // Makes the relative root resolve to the complete set of tools installed next, so a refusal can
  // only come from the path being relative.
  fs::current_path(sysroot->scratch());
  support::install_winshim_under("relative");
  // The Windows directory is taken from this key store value, so writing it is how the test moves
  // the root.
  auto written = platform::key_store::write_value(platform::key_store::state_root(), "HKLM",
                                                  "SOFTWARE/Microsoft/Windows NT/CurrentVersion", "SystemRoot",
                                                  "relative/ostrevane/sysroot");
  ASSERT_TRUE(written) << written.error().text();
  for (auto tool : {ws::ProtectedTool::Icacls, ws::ProtectedTool::PowerShell, ws::ProtectedTool::Rundll32}) {
    auto resolved = ws::protected_tool_paths(tool);
    EXPECT_EQ(resolved ? resolved->program.string() : resolved.error().full_text(),
              "the protected Windows system directory must be absolute");
  }
  // The working directory belongs to the whole process, so it is restored for the tests that
  // follow.
  fs::current_path(cwd);
}

TEST_F(WindowsSystem, QuotesArriveDoubledInsideTheLiteral) {
  EXPECT_EQ(ws::powershell_literal("it's"), "'it''s'");
  // PowerShell also takes the typographic single quotes as quote characters, so each of them is
  // doubled like the plain one. Double quotes and line feeds pass unchanged. The source literals
  // are split before "b" because b is a hex digit and would be read as part of the \x99 escape.
  EXPECT_EQ(ws::powershell_literal("a\xE2\x80\x99" "b\xE2\x80\x98\xE2\x80\x9B\n\"c\""),
            "'a\xE2\x80\x99\xE2\x80\x99" "b\xE2\x80\x98\xE2\x80\x98\xE2\x80\x9B\xE2\x80\x9B\n\"c\"'");
  // Through the stand-in's message box (no desktop in the tool's four variables: the text goes
  // to its standard error): what PowerShell reads back is the text as given.
  const std::string message = "Ostrevane couldn't start: the \xE2\x80\x99setup\xE2\x80\x99 file; rm -rf /";
  auto command = ws::encoded_powershell_command(
      "$ErrorActionPreference='Stop'; Add-Type -AssemblyName PresentationFramework; "
      "[void][System.Windows.MessageBox]::Show(" +
      ws::powershell_literal(message) + ", 'Ostrevane', 'OK', 'Error')");
  ASSERT_TRUE(command) << command.error().full_text();
  // Unlike run_protected_action, this returns the exit code and the error stream separately, which
  // the checks below need because the message arrives on standard error of a successful run.
  auto ran = ws::run_protected_command(*command, 15s);
  ASSERT_TRUE(ran) << ran.error().full_text();
  EXPECT_EQ(ran->exit_code, 0u);
  EXPECT_EQ(ran->errors, message + "\n");
  // A script that the stand-in does not know is never answered with a success.
  auto unknown = ws::run_protected_action("Remove-Item -Recurse C:\\", 15s);
  EXPECT_EQ(unknown ? *unknown : unknown.error().full_text(),
            "the protected Windows action failed: this script is not one the Windows tool stand-in knows");
}

TEST_F(WindowsSystem, RestrictAndGrantAsGetfaclShowsThem) {
  if (command_output("command -v getfacl setpriv").empty()) GTEST_SKIP() << "needs getfacl and setpriv (acl, util-linux)";
  const fs::path dir = scratch("outer") / "administration";
  fs::create_directories(dir);
  // Closed to the other account on purpose: its read further down can work only if the grant also
  // opens the way through this outer directory.
  fs::permissions(scratch("outer"), fs::perms(0700));
  fs::permissions(dir, fs::perms(0777));
  // Starts from wide permissions plus a named entry and a default entry that new files would
  // inherit. The restriction has to clear all of them, as the bare three-line list below shows.
  ASSERT_EQ(std::system(("setfacl -m u:65534:rwx -d -m u:65534:rwx " + dir.string()).c_str()), 0);
  ASSERT_TRUE(ws::restrict_directory_acl(dir));
  EXPECT_EQ(command_output("getfacl -cpn " + dir.string()), "user::rwx\ngroup::---\nother::---\n\n");

  // The last part of the identifier is the Unix user id, so the grant shows up as an entry for
  // user 65534, with read access only.
  ASSERT_TRUE(ws::grant_with_icacls({dir, "S-1-22-1-65534"}, "launcher-key", "secret bytes"));
  EXPECT_EQ(command_output("getfacl -cpn " + (dir / "launcher-key").string()),
            "user::rw-\nuser:65534:r--\ngroup::---\nmask::r--\nother::---\n\n");
  // The account can now read the file and nothing else of the directory's.
  EXPECT_EQ(command_output("setpriv --reuid=65534 --regid=65534 --clear-groups cat " + (dir / "launcher-key").string() +
                           " 2>/dev/null"),
            "secret bytes");
  // Listing needs read permission on the directory. The account has search only, so it can open a
  // file whose name it knows but cannot see the names.
  EXPECT_EQ(command_output("setpriv --reuid=65534 --regid=65534 --clear-groups ls " + dir.string() + " 2>/dev/null"), "");
  // A later restrict keeps the way in (a search entry), not more.
  ASSERT_TRUE(ws::restrict_directory_acl(dir));
  EXPECT_EQ(command_output("getfacl -cpn " + dir.string()), "user::rwx\nuser:65534:--x\ngroup::---\nmask::--x\nother::---\n\n");
}

TEST_F(WindowsSystem, RefusalsComeBeforeAnyToolRuns) {
  record_mode();
  const fs::path real = scratch("real");
  fs::create_directory(real);
  fs::create_directory_symlink(real, scratch("link"));
  // The link's target is an ordinary directory, so only the link itself can be the cause of the
  // refusal.
  EXPECT_EQ(ws::restrict_directory_acl(scratch("link")).error().full_text(), "host files must not be symbolic links");
  EXPECT_EQ(ws::restrict_directory_acl("").error().full_text(), "cannot make an empty path absolute");
  EXPECT_EQ(ws::restrict_directory_acl("//server/share").error().full_text(),
            "Ostrevane storage requires a normal drive path; UNC and device namespace paths are not allowed");
  // None of the three refusals started a tool, not even the identifier lookup that a restriction
  // begins with.
  EXPECT_EQ(calls().size(), 0u);

  // Without a user identifier the file is written and no grant runs: only the directory's
  // restriction (the identifier, then icacls).
  ASSERT_TRUE(ws::grant_with_icacls({real, std::nullopt}, "launcher-key", "k"));
  EXPECT_EQ(support::read_text(real / "launcher-key"), "k");
  const auto recorded = calls();
  // A grant restricts its directory first, which accounts for both calls; a grant to a user would
  // have added another.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1].arguments.at(1), "/inheritance:r");

  // icacls that fails is the permission error with its exit status.
  record_mode({{"code", "icacls.exe 5\n"}});
  EXPECT_EQ(ws::restrict_directory_acl(real).error().full_text(),
            "Windows could not apply the local host permissions: exit code: 5");
}

TEST(WindowsSystemText, ExitStatusAndStoragePaths) {
  EXPECT_EQ(ws::exit_status_text(5), "exit code: 5");
  // Small codes are shown in decimal, while a large status such as this one is written in
  // hexadecimal with its 0x prefix.
  EXPECT_EQ(ws::exit_status_text(0x80070005u), "exit code: 0x80070005");
  // A relative path is accepted here and made absolute, in contrast to the system directory, which
  // must be absolute already.
  EXPECT_TRUE(ostrevane_host::host_files::storage_absolute_path("relative/dir"));
  EXPECT_TRUE(ostrevane_host::host_files::storage_absolute_path("/var/lib/x"));
}

}  // namespace ostrevane_host_windows_system_test
