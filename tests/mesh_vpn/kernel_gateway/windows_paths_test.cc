#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/result.h"
#include "mesh_vpn/kernel_gateway/windows/windows.h"
#include "platform/key_store.h"
#include "support/temp_dir.h"

namespace kernel_gateway_windows_paths_test {
namespace fs = std::filesystem;
namespace windows = mesh_vpn::kernel_gateway::windows;
using mesh_vpn::VpnError;

// A platform root of root-owned files in a fresh machine-wide data folder: the default
// <state root>/sysroot, with System32/cmd.exe, PowerShell, a directory and links.
struct WindowsPaths : ::testing::Test {
  support::TempDir dir;
  fs::path sysroot = dir.path() / "ostrevane" / "sysroot";
  fs::path system = sysroot / "System32";
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the key store is administrators-only: needs root";
    ::setenv("ProgramData", dir.path().c_str(), 1);
    fs::create_directories(system / "WindowsPowerShell" / "v1.0");
    fs::create_directories(system / "folder.exe");
    support::write_file(system / "cmd.exe", "cmd");
    support::write_file(system / "WindowsPowerShell" / "v1.0" / "powershell.exe", "ps");
    fs::create_symlink("/bin/true", system / "x.exe");
    fs::create_symlink("cmd.exe", system / "alias.exe");
    // What "../../bin/sh" names from the system directory: a real file outside it.
    fs::create_directories(sysroot.parent_path() / "bin");
    support::write_file(sysroot.parent_path() / "bin" / "sh", "sh");
  }
  void TearDown() override { ::unsetenv("ProgramData"); }
  void set_system_root(std::string_view value) {
    ASSERT_TRUE(platform::key_store::write_value(platform::key_store::state_root(), "HKLM",
                                                 "SOFTWARE/Microsoft/Windows NT/CurrentVersion", "SystemRoot", value));
  }
  static std::string outcome(const common::Result<fs::path, VpnError>& r) {
    if (r) return r->string();
    const auto* windows = r.error().kernel_forwarding_error();
    return windows ? windows->detail : "other: " + r.error().text();
  }
};

TEST_F(WindowsPaths, ToolsResolveOnlyToRegularFilesInsideTheRealSystemDirectory) {
  const std::string escapes = "Windows executable escapes its protected system directory";
  struct Case {
    std::optional<std::string> system_root;  // nullopt: no value, the default platform root
    std::string tool;
    std::string expected;
  } cases[] = {
      {std::nullopt, "WindowsPowerShell/v1.0/powershell.exe", (system / "WindowsPowerShell/v1.0/powershell.exe").string()},
      {sysroot.string(), "cmd.exe", (system / "cmd.exe").string()},
      {sysroot.string() + std::string(2, '\0'), "cmd.exe", (system / "cmd.exe").string()},  // trailing NULs dropped
      {std::nullopt, "alias.exe", (system / "cmd.exe").string()},  // a link inside: its target
      {"Windows", "cmd.exe", "protected Windows directory is not absolute"},
      {"C", "cmd.exe", "protected Windows directory is not absolute"},
      {"", "cmd.exe", "protected Windows directory is not absolute"},
      {std::nullopt, "x.exe", escapes},
      {std::nullopt, "../../bin/sh", escapes},
      {std::nullopt, "/bin/sh", escapes},
      {std::nullopt, "folder.exe", escapes},
      {std::nullopt, ".", escapes},
      {std::nullopt, "missing.exe", "cannot resolve native Windows executable: No such file or directory (os error 2)"},
      {(dir.path() / "nowhere").string(), "cmd.exe",
       "cannot resolve native Windows directory: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    if (c.system_root) set_system_root(*c.system_root);
    else fs::remove(dir.path() / "ostrevane" / "registry" / "HKLM" / "SOFTWARE" / "Microsoft" / "Windows NT" / "CurrentVersion" / "SystemRoot");
    EXPECT_EQ(outcome(windows::protected_system_tool(c.tool)), c.expected) << c.tool;
  }
  set_system_root(sysroot.string());
  auto refused = windows::protected_system_tool("x.exe");
  EXPECT_EQ(refused.error().text(),
            "Windows native host forwarding is unavailable: Windows executable escapes its protected system directory; "
            "select host_forwarding = \"userspace\"");
}

TEST_F(WindowsPaths, SystemRuntimeAndWindowsDirectoriesFollowTheCommandInterpreter) {
  // System32 itself a link: the directories are those that really hold cmd.exe.
  const fs::path real = dir.path() / "real-windows";
  fs::create_directories(real);
  fs::rename(system, real / "System32");
  fs::create_directory_symlink(real / "System32", system);
  EXPECT_EQ(outcome(windows::native_system_directory()), (real / "System32").string());
  EXPECT_EQ(outcome(windows::native_runtime_directory()), (real / "OstrevaneNative").string());
  EXPECT_EQ(outcome(windows::system_windows_directory()), sysroot.string()) << "as the system reports it";

  set_system_root("C");
  auto relative = windows::system_windows_directory();
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().kind(), VpnError::Kind::Security);
  EXPECT_EQ(relative.error().detail(), "Windows admin-only storage check failed: protected Windows directory is not absolute");
  EXPECT_EQ(outcome(windows::native_runtime_directory()), "protected Windows directory is not absolute");
}

TEST_F(WindowsPaths, AValueOrKeyAnotherAccountCouldChangeIsNotRead) {
  set_system_root(sysroot.string());
  const fs::path key = dir.path() / "ostrevane" / "registry" / "HKLM" / "SOFTWARE" / "Microsoft" / "Windows NT" / "CurrentVersion";
  ASSERT_EQ(::chmod((key / "SystemRoot").c_str(), 0602), 0);
  auto value = windows::protected_system_tool("cmd.exe");
  EXPECT_EQ(outcome(value), "cannot read protected Windows directory: " + (key / "SystemRoot").string() +
                                ": Windows admin-only storage check failed: protected path permits writes from an "
                                "untrusted principal");
  ASSERT_EQ(::chmod((key / "SystemRoot").c_str(), 0600), 0);
  ASSERT_EQ(::chown(key.c_str(), 1000, 1000), 0);
  EXPECT_EQ(outcome(windows::protected_system_tool("cmd.exe")),
            "cannot inspect protected Windows directory: " + key.string() +
                ": Windows admin-only storage check failed: protected path owner is not SYSTEM, Administrators or the "
                "host user");
  EXPECT_EQ(windows::system_windows_directory().error().kind(), VpnError::Kind::Security);
}

TEST(VerbatimPrefix, IsRemovedFromUnicodeTextOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\\\\?\\C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
       "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {"\\\\?\\C:\\Windows\\\xff.exe", "\\\\?\\C:\\Windows\\\xff.exe"},  // not valid text: unchanged
      {"C:\\Windows\\System32\\cmd.exe", "C:\\Windows\\System32\\cmd.exe"},
      {"/usr/lib/cmd.exe", "/usr/lib/cmd.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows::without_verbatim_prefix(c.in), c.out) << c.in;
}

}  // namespace kernel_gateway_windows_paths_test
