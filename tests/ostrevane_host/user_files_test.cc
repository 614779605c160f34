// What a user meets with the host's files, run as a user runs the executable: a purge beside no
// host configuration, file systems that refuse a write, texts from files that would cut a line
// or drive the terminal, a bare configuration name, files too big or too deep, a key others read,
// the first run in a fresh home directory and its log, the partial downloads a run removes, an
// option that cannot be applied.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/utf8.h"
#include "common/version.h"
#include "run_host.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace ostrevane_host_user_files_test {

namespace fs = std::filesystem;
using ostrevane_host_test::host_command;
using ostrevane_host_test::run_host;
using ostrevane_host_test::run_shell;
using ostrevane_host_test::shell_quote;
using namespace std::chrono_literals;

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

// The error report of a failed console mode: status 1, the message on standard error, whose
// lines hold no control character and no byte that is not UTF-8.
void expect_error_report(const ostrevane_host_test::HostRun& r) {
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.err.starts_with(kFailure)) << r.err;
  EXPECT_TRUE(r.err.ends_with('\n')) << r.err;
  // Once: the short modes print no log line of the same failure on standard output.
  EXPECT_EQ(r.out.find("could not complete this action"), std::string::npos) << r.out;
  EXPECT_TRUE(common::utf8::is_valid(r.err)) << r.err;
  for (unsigned char c : r.err) {
    if (c != '\n' && (c < 0x20 || c == 0x7f)) ADD_FAILURE() << "control byte " << int(c) << " in " << r.err;
  }
}

// The same in one line.
void expect_one_error_line(const ostrevane_host_test::HostRun& r) {
  expect_error_report(r);
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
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
    expect_error_report(r);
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
      expect_error_report(r);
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
  EXPECT_EQ(admin.out,
            "Administration without a password on this computer: open http://127.0.0.1:58443/\n"
            "(the host serves it while it runs: `ostrevane-host run`, or the service)\n");
}

TEST(UserFiles, APurgeSaysWhatItRemoved) {
  support::TempDir dir;
  support::write_file(dir.path() / "host.toml", host_configuration("ostrevane-host.key"));
  support::write_file(dir.path() / "notes.txt", "the owner's");
  ASSERT_EQ(run_host({"--config", "host.toml", "init"}, {}, dir.path()).status, 0);
  ASSERT_EQ(run_host({"--config", "host.toml", "configure-admin", "--no-password"}, {}, dir.path()).status, 0);
  auto r = run_host({"--config", "host.toml", "uninstall", "--purge"}, {}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  const auto d = fs::absolute(dir.path()).lexically_normal().string();
  // Only what was there is named (no logs, no dns.toml); the directory stays for the owner's file.
  EXPECT_EQ(r.out, "Removed the Ostrevane host files:\n  " + d + "/administration (the administration settings)\n  " + d +
                       "/host.toml (the host configuration)\n  " + d + "/ostrevane-host.key (the identity key)\n");
  EXPECT_EQ(r.err, "");
  auto again = run_host({"--config", (dir.path() / "gone" / "host.toml").string(), "uninstall", "--purge"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "No Ostrevane host files to remove.\n");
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
      expect_error_report(r);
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
  const std::string warning =
      "WARN mesh_vpn::storage::identity: the identity key file was readable by other accounts; it is now "
      "private to its owner path=" + key.string();
  EXPECT_NE(r.out.find(warning), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("WARN"), r.out.rfind("WARN")) << "one warning";
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = run_host({"--config", config.string(), "identity"});
  EXPECT_EQ(again.out.find("WARN"), std::string::npos) << again.out;
}

}  // namespace ostrevane_host_user_files_test

namespace ostrevane_host_user_files_test {

// A parse error is shown as the parser lays it out: the position, the line of the file with a
// caret under the column, then the reason, each on a line of its own; the bytes of the file in
// it are escaped, and the caret stands under their escaped form.
TEST(UserFiles, AParseErrorShowsItsExcerptWithTheCaretUnderItsColumn) {
  support::TempDir dir;
  const auto config = dir.path() / "ostrevane-host.toml";
  struct Case {
    const char* name;
    std::string text;
    std::vector<const char*> modes;
    std::string excerpt;  // what follows "cannot parse {config}: "
  };
  const Case cases[] = {
      {"a value cut short", "mode = \"gateway\"\nmtu = 15 00\n", {"identity", "init"},
       "TOML parse error at line 2, column 10\n  |\n2 | mtu = 15 00\n  |          ^\n"},
      {"an escape sequence at the column", "mode = \"gateway\"\nmtu = \"\x1b[2J\" 0\n", {"identity", "init"},
       "TOML parse error at line 2, column 8\n  |\n2 | mtu = \"\\u{1b}[2J\" 0\n  |        ^^^^^^\n"},
      // `init` refuses a file that is not UTF-8 before it parses; `identity` shows the byte.
      {"an escape and a byte that is not UTF-8", "mode = \"gateway\"\n# \x1b[2J \xff\n", {"identity"},
       "TOML parse error at line 2, column 7\n  |\n2 | # \\u{1b}[2J \\x{ff}\n  |            ^\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::write_file(config, c.text);
    for (const char* mode : c.modes) {
      SCOPED_TRACE(mode);
      auto r = run_host({"--config", config.string(), mode});
      expect_error_report(r);
      const std::string shown = "cannot parse " + config.string() + ": " + c.excerpt;
      const auto at = r.err.find(shown);
      ASSERT_NE(at, std::string::npos) << r.err;
      EXPECT_EQ(r.err.find('\n'), at + shown.find('\n')) << "the message starts on the first line";
      const std::string reason = r.err.substr(at + shown.size());
      EXPECT_EQ(reason.find('\n'), reason.size() - 1) << "one line of reason: " << reason;
    }
  }
}

// systemctl's own words, when it fails, line by line, each line escaped.
TEST(UserFiles, AProgramsOutputIsShownLineByLine) {
  support::TempDir dir;
  const auto bin = dir.path() / "bin";
  fs::create_directory(bin);
  support::write_file(bin / "systemctl",
                      "#!/bin/sh\nprintf 'Failed to connect to bus: No medium found\\r\\n\\033[2J\\377 the rest\\n'\nexit 1\n");
  fs::permissions(bin / "systemctl", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  auto r = run_host({"service-control", "start"}, {"PATH=" + bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")});
  expect_error_report(r);
  EXPECT_EQ(r.err, std::string(kFailure) +
                       "systemctl failed: Failed to connect to bus: No medium found\n\\u{1b}[2J\\x{ff} the rest\n");
}

// The host started as `run` in a network namespace of its own (only its loopback, up), so that its
// administration port is its own.
class IsolatedRun {
 public:
  IsolatedRun(const std::vector<std::string>& args, const std::vector<std::string>& env)
      : host_("/usr/bin/unshare", arguments(args), support::child_environment(env)) {}
  support::ChildProcess& host() { return host_; }
  static bool possible() {
    return run_shell(std::string(::geteuid() == 0 ? "unshare -n" : "unshare -Ucn") + " ip link set lo up").status == 0;
  }

 private:
  static std::vector<std::string> arguments(const std::vector<std::string>& args) {
    std::vector<std::string> out = {::geteuid() == 0 ? "-n" : "-Ucn", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                                    support::host_executable()};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  support::ChildProcess host_;
};

constexpr std::string_view kReady = "Ostrevane administration ready. Press Ctrl+C to stop.";

// Runs the host until it is ready, then stops it with Ctrl+C; its standard output.
std::string run_until_ready_then_stop(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  IsolatedRun run(args, env);
  auto& host = run.host();
  EXPECT_TRUE(host.wait_for_line(kReady, 60s)) << host.output() << host.errors();
  host.signal(SIGINT);
  EXPECT_EQ(host.wait(30s), 0) << host.errors();
  return host.output();
}

// Every directory at or below `top` with its mode, for the messages.
std::vector<std::pair<std::string, unsigned>> directory_modes(const fs::path& top) {
  std::vector<std::pair<std::string, unsigned>> out;
  auto add = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.emplace_back(p.string(), st.st_mode & 07777);
  };
  add(top);
  for (const auto& entry : fs::recursive_directory_iterator(top)) add(entry.path());
  return out;
}

TEST(UserFiles, AFirstRunInAFreshHomeKeepsItsDirectoriesPrivateAndItsLog) {
  if (!IsolatedRun::possible()) GTEST_SKIP() << "no network namespace can be made here";
  struct Case {
    const char* filter;
    std::vector<std::string> logged;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"info",
       {fmt::format("INFO ostrevane_host: Ostrevane host starting version={} administration=127.0.0.1:58443",
                    common::version::release()),
        "INFO ostrevane_host::daemon: Ostrevane administration ready. Press Ctrl+C to stop.",
        // A fresh home has no home network yet: its VPN run is refused while the page stays. The
        // stop that follows at once may come before or after that refusal, so the final line is
        // either the VPN failure or the clean stop.
        "error=configuration error: No home network was detected."},
       {}},
      {"warn", {}, {" INFO "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    support::TempDir dir;
    const auto home = dir.path() / "home";
    fs::create_directory(home);
    ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
    // The configuration directory of a user without LOCALAPPDATA or XDG_DATA_HOME.
    run_until_ready_then_stop({"run"}, {"HOME=" + home.string(), std::string("OSTREVANE_LOG=") + c.filter});
    const auto config_directory = home / ".local" / "share" / "Vantorlink" / "mesh-vpn";
    EXPECT_TRUE(fs::is_regular_file(config_directory / "ostrevane-host.toml"));
    for (const auto& [path, mode] : directory_modes(home / ".local")) EXPECT_EQ(mode, 0700u) << path;
    const std::string log = support::read_text(config_directory / "logs" / "ostrevane-host.log");
    for (const auto& line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    for (const auto& part : c.absent) EXPECT_EQ(log.find(part), std::string::npos) << part << "\n" << log;
    if (std::string(c.filter) == "info") {
      EXPECT_TRUE(log.find("INFO ostrevane_host::daemon: Ostrevane host stopped cleanly.") != std::string::npos ||
                  log.find("WARN ostrevane_host::daemon: Ostrevane quit after a VPN failure") != std::string::npos)
          << log;
    }
  }
}

TEST(UserFiles, ARunBesideAnExistingDirectoryKeepsItsMode) {
  if (!IsolatedRun::possible()) GTEST_SKIP() << "no network namespace can be made here";
  support::TempDir dir;
  const auto own = dir.path() / "own";
  fs::create_directory(own);
  ASSERT_EQ(::chmod(own.c_str(), 0755), 0);
  run_until_ready_then_stop({"--config", (own / "ostrevane-host.toml").string(), "run"}, {"HOME=" + dir.path().string()});
  for (const auto& [path, mode] : directory_modes(own)) EXPECT_EQ(mode, path == own.string() ? 0755u : 0700u) << path;
  EXPECT_TRUE(fs::is_directory(own / "logs"));
  EXPECT_TRUE(fs::is_directory(own / "administration"));
}

TEST(UserFiles, ARunRemovesThePartialDownloadsLeftInTheDownloadsFolder) {
  if (!IsolatedRun::possible()) GTEST_SKIP() << "no network namespace can be made here";
  support::TempDir dir;
  const auto downloads = dir.path() / "Downloads";
  fs::create_directory(downloads);
  const auto partial = downloads / ".00112233445566778899AABBCCDDEEFF.ostrevane-part";
  const auto received = downloads / "holiday.jpg";
  support::write_file(partial, "left by a stopped transfer");
  support::write_file(received, "kept");
  IsolatedRun run({"--config", (dir.path() / "own" / "ostrevane-host.toml").string(), "run"},
                  {"HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + (dir.path() / ".config").string()});
  auto& host = run.host();
  ASSERT_TRUE(host.wait_for_line(kReady, 60s)) << host.output() << host.errors();
  // The sweep runs beside the start and nothing waits for it: give it a bounded while.
  for (int i = 0; i < 2000 && fs::exists(partial); ++i) std::this_thread::sleep_for(10ms);
  host.signal(SIGINT);
  EXPECT_EQ(host.wait(30s), 0) << host.errors();
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(support::read_text(received), "kept");
}

// `--home-interface` names an interface this computer does not have: refused alike on a fresh
// home and beside a configuration that has a saved home network, and neither leaves anything.
TEST(UserFiles, AHomeInterfaceThatCannotBeChosenIsRefusedEverywhere) {
  support::TempDir dir;
  const auto home = dir.path() / "home";
  fs::create_directory(home);
  auto fresh = run_host({"--home-interface", "nosuchif", "init"}, {"HOME=" + home.string(), "XDG_DATA_HOME="});
  expect_one_error_line(fresh);
  EXPECT_TRUE(fs::is_empty(home)) << "no directories are left by a refused init";

  const auto config = dir.path() / "saved" / "ostrevane-host.toml";
  fs::create_directory(config.parent_path());
  const std::string saved = host_configuration((config.parent_path() / "ostrevane-host.key").string());
  support::write_file(config, saved);
  auto beside_saved = run_host({"--config", config.string(), "--home-interface", "nosuchif", "init"});
  EXPECT_EQ(beside_saved.status, 1);
  EXPECT_EQ(beside_saved.out.find("Ostrevane host ready"), std::string::npos) << beside_saved.out;
  EXPECT_EQ(beside_saved.err, fresh.err);
  EXPECT_EQ(support::read_text(config), saved);
  EXPECT_FALSE(fs::exists(config.parent_path() / "ostrevane-host.key"));

  // The saved interface itself is what the configuration has chosen already.
  auto same = run_host({"--config", config.string(), "--home-interface", "eth0", "init"});
  EXPECT_EQ(same.status, 0) << same.err;
}

TEST(UserFiles, AnOversizedAdministrationFileIsNamed) {
  support::TempDir dir;
  const auto admin = dir.path() / "administration";
  fs::create_directory(admin);
  ASSERT_EQ(::chmod(admin.c_str(), 0700), 0);
  support::write_file(admin / "admin.toml", "port = 58443\n" + std::string(5000, '#') + "\n");
  auto r = run_host({"--config", (dir.path() / "ostrevane-host.toml").string(), "configure-admin", "--no-password"});
  expect_one_error_line(r);
  EXPECT_EQ(r.err, std::string(kFailure) + (admin / "admin.toml").string() + ": administration input exceeds its size limit\n");
}

}  // namespace ostrevane_host_user_files_test
