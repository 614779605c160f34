// What a user meets with the host's files, run as a user runs the executable: a purge beside no
// host configuration, file systems that refuse a write, texts from files that would cut a line
// or drive the terminal, a bare configuration name, files too big or too deep, a key others read.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "run_host.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ostrevane_host_test::host_command;
using ostrevane_host_test::run_host;
using ostrevane_host_test::run_shell;
using ostrevane_host_test::shell_quote;

constexpr std::string_view kFailure = "Ostrevane could not complete this action: ";

// A host configuration with a saved home network, so that `init` detects nothing.
std::string host_configuration(const std::string& identity_path) {
  return fmt::format(R"(mode = "gateway"
host_forwarding = "userspace"
host_access = "internet"
identity_path = "{}"
interface_name = "vantorlink"
mtu = 1500
routes = ["0.0.0.0/0", "::/0"]

[home_host]
display_name = "Ostrevane Home"
generation = 1
approved_networks = ["192.168.1.0/24"]
allow_home_internet = false
strict_resolver = "192.168.1.53:53"
loopback_resolver_explicitly_accepted = false

[home_host.selected_interface]
name = "eth0"
hardware_address = [2, 17, 34, 51, 68, 85]
)",
                     identity_path);
}

// The error line of a failed console mode: one line on standard error, status 1.
void expect_one_error_line(const ostrevane_host_test::HostRun& r) {
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.err.starts_with(kFailure)) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  for (char raw : {'\0', '\x1b', '\x07', '\r'}) EXPECT_EQ(r.err.find(raw), std::string::npos) << r.err;
}

TEST(UserFiles, PurgeBesideNoHostConfigurationRemovesNothing) {
  support::TempDir dir;
  for (const char* kept : {"administration", "logs"}) fs::create_directory(dir.path() / kept);
  support::write_file(dir.path() / "dns.toml", "servers = []\n");
  support::write_file(dir.path() / "notes.toml", "title = \"not a host\"\n");
  for (const char* name : {"missing.toml", "notes.toml"}) {
    SCOPED_TRACE(name);
    const auto config = dir.path() / name;
    auto r = run_host({"--config", config.string(), "uninstall", "--purge"});
    expect_one_error_line(r);
    EXPECT_NE(r.err.find(config.string() + " is not an Ostrevane host configuration; nothing was removed"),
              std::string::npos)
        << r.err;
    for (const char* kept : {"administration", "logs", "dns.toml", "notes.toml"}) {
      EXPECT_TRUE(fs::exists(dir.path() / kept)) << kept;
    }
  }
}

TEST(UserFiles, FileSystemFailuresNameThePath) {
  // Each case runs `configure-admin` against a directory that refuses what it must write; the
  // file systems are small tmpfs mounts in a mount namespace of the case's own.
  support::TempDir dir;
  const bool root = ::geteuid() == 0;
  if (run_shell(std::string(root ? "unshare -m" : "unshare -Urm") + " true").status != 0) {
    GTEST_SKIP() << "no mount namespace can be made here";
  }
  const auto target = dir.path() / "target";
  const auto admin = target / "administration";
  const std::string quoted = shell_quote(target.string());
  const std::string host = host_command({"--config", (target / "ostrevane-host.toml").string(), "configure-admin", "--no-password"});
  const std::string in_namespace = root ? "unshare -m sh -c " : "unshare -Urm sh -c ";
  struct Case {
    const char* name;
    std::string command;
    std::string expected;
  };
  const Case cases[] = {
      {"read-only file system",
       in_namespace + shell_quote("mount -t tmpfs -o ro,size=64k tmpfs " + quoted + " && " + host),
       admin.string() + ": Read-only file system (os error 30)"},
      {"full disk",
       in_namespace + shell_quote("mount -t tmpfs -o size=16k tmpfs " + quoted + " && mkdir -m 700 " +
                                  shell_quote(admin.string()) + " && (dd if=/dev/zero of=" + quoted +
                                  "/fill bs=4k 2>/dev/null; true) && " + host),
       (admin / "admin.toml").string() + ": No space left on device (os error 28)"},
      // As root: a directory of another account, and the host without the power to override it.
      {"permission denied",
       root ? "chown 65534:65534 " + quoted + " && setpriv --bounding-set=-dac_override,-dac_read_search " + host
            : "chmod 555 " + quoted + " && " + host,
       admin.string() + ": Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target);
    fs::create_directory(target);
    ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
    auto r = run_shell(c.command);
    expect_one_error_line(r);
    EXPECT_EQ(r.err, std::string(kFailure) + c.expected + "\n");
    ::chmod(target.c_str(), 0755);
  }
}

TEST(UserFiles, TextsFromFilesArePrintedEscapedAndWhole) {
  support::TempDir dir;
  const std::string rest = "interface_name = \"vantorlink\"\nmtu = 1500\nroutes = []\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"a NUL byte in a path value", "mode = \"gateway\"\nidentity_path = \"k\\u0000/../../etc/key\"\n" + rest,
       {"identity_path = \"k\\u0000/../../etc/key\"", "identity_path must not contain a NUL character"}},
      {"an empty path", "mode = \"gateway\"\nidentity_path = \"\"\n" + rest, {"identity_path must name a file"}},
      {"a raw NUL byte", "mode = \"gateway\"\nidentity_path = \"k" + std::string(1, '\0') + "ey\"\n" + rest,
       {"2 | identity_path = \"k\\0ey\""}},
      {"an escape sequence in a value", "mode = \"\\u001b]0;owned\\u0007\\u001b[2J\"\nidentity_path = \"k\"\n" + rest,
       {"unknown variant `\\u{1b}]0;owned\\u{7}\\u{1b}[2J`, expected `client` or `gateway`"}},
      {"a raw escape sequence", "mode = \"gateway\"\n# \x1b[2J\x1b]0;owned\x07\nidentity_path = \"k\"\n" + rest,
       {"2 | # \\u{1b}[2J\\u{1b}]0;owned\\u{7}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = dir.path() / "ostrevane-host.toml";
    support::write_file(config, c.text);
    for (const char* mode : {"identity", "init"}) {
      SCOPED_TRACE(mode);
      auto r = run_host({"--config", config.string(), mode});
      expect_one_error_line(r);
      for (const auto& piece : c.shown) EXPECT_NE(r.err.find(piece), std::string::npos) << piece << "\n" << r.err;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "k")) << "never a truncated path";
  }
}

TEST(UserFiles, ABareConfigurationNameLiesInTheWorkingDirectory) {
  support::TempDir dir;
  support::write_file(dir.path() / "host.toml", host_configuration("ostrevane-host.key"));
  auto r = run_host({"--config", "host.toml", "init"}, {}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Ostrevane host ready\nIdentity: ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nConfiguration: host.toml\n")) << r.out;
  EXPECT_TRUE(fs::exists(dir.path() / "ostrevane-host.key"));
  auto admin = run_host({"--config", "host.toml", "configure-admin", "--no-password"}, {}, dir.path());
  EXPECT_EQ(admin.status, 0) << admin.err;
  EXPECT_TRUE(fs::exists(dir.path() / "administration" / "admin.toml"));
}

TEST(UserFiles, FilesTooLargeOrTooDeepGiveTheirErrors) {
  support::TempDir dir;
  const auto config = dir.path() / "ostrevane-host.toml";
  std::string deep;
  for (int i = 0; i < 100'000; ++i) deep += "a.";
  deep += "b = 1\n";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"200 KB of dotted key parts", deep, "nested deeper than 128 levels"},
      {"2 MiB", std::string(2 << 20, '#'), config.string() + " exceeds its size limit"},
      {"a line of 900 KB", "mode = \"" + std::string(900'000, 'x') + "\" x\n", "TOML parse error at line 1, column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::write_file(config, c.text);
    for (const char* mode : {"identity", "init"}) {
      SCOPED_TRACE(mode);
      auto r = run_host({"--config", config.string(), mode});
      expect_one_error_line(r);
      EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err.substr(0, 2000);
      EXPECT_LT(r.err.size(), 1500u) << "a long line is shown cut";
    }
  }
}

TEST(UserFiles, AKeyOthersCanReadIsMadePrivateWithOneWarning) {
  support::TempDir dir;
  const auto config = dir.path() / "ostrevane-host.toml";
  const auto key = dir.path() / "ostrevane-host.key";
  support::write_file(config, host_configuration(key.string()));
  ASSERT_EQ(run_host({"--config", config.string(), "identity", "--create"}).status, 0);
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  auto r = run_host({"--config", config.string(), "identity"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string warning = "WARN mesh_vpn::identity: the identity key file was readable by other accounts; it is now "
                              "private to its owner path=" + key.string();
  EXPECT_NE(r.out.find(warning), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("WARN"), r.out.rfind("WARN")) << "one warning";
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = run_host({"--config", config.string(), "identity"});
  EXPECT_EQ(again.out.find("WARN"), std::string::npos) << again.out;
}

}  // namespace
