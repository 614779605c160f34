/*
 * Exercises how a host configuration and its key are made, read again and refused, with the init,
 * identity and administration modes on top. A fake lister supplies the network adapters, while
 * files, modes and FIFOs are real ones in a temporary directory; the fixture also makes it the
 * working directory, so relative paths can be tested. The tests compare the file's text, the
 * loaded values, the printed output or the error text, and later calls in a test often depend on
 * the file an earlier call left.
 */
#include "ostrevane_host/setup.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include "mesh_vpn/config/toml_fields.h"

#include "common/result.h"
#include "support/fake_lister.h"
#include "mesh_vpn/storage/identity.h"
#include "ostrevane_host/modes.h"
#include "support/temp_dir.h"

namespace ostrevane_host::setup {
namespace ostrevane_host_setup_test {

using support::home_lister;

// Enters a directory for the length of a scope. Guards nest: each restores the directory it found,
// so the innermost has to end first, which scope order gives.
struct CwdGuard {
  std::filesystem::path before = std::filesystem::current_path();
  explicit CwdGuard(const std::filesystem::path& to) { std::filesystem::current_path(to); }
  ~CwdGuard() { std::filesystem::current_path(before); }
};

// With `identity_path` as the place of the test's directory.
constexpr std::string_view kGoldenInitFormat = R"(mode = "gateway"
host_forwarding = "userspace"
dns_servers = [
    "192.168.1.53",
    "fd00::53",
]
host_access = "internet"
identity_path = "{}/conf/ostrevane-host.key"
interface_name = "vantorlink"
mtu = 1500
routes = [
    "0.0.0.0/0",
    "::/0",
]
whitelist_enabled = true
whitelist = []

[home_host]
display_name = "Ostrevane Home"
generation = 1
approved_networks = ["192.168.1.0/24"]
allow_home_internet = false
strict_resolver = "192.168.1.53:53"
loopback_resolver_explicitly_accepted = false

[home_host.selected_interface]
name = "eth0"
hardware_address = [
    2,
    17,
    34,
    51,
    68,
    85,
]
)";

// `dir` is declared before `cwd`, so on destruction the old working directory comes back before
// the temporary one is removed. One DNS server is IPv4 and the other IPv6, which covers both
// address forms in the file.
struct Setup : ::testing::Test {
  support::TempDir dir;
  CwdGuard cwd{dir.path()};
  support::FakeLister lister = home_lister();
  std::vector<common::ip_network::IpAddress> dns = {*common::ip_network::parse_address("192.168.1.53"),
                                                    *common::ip_network::parse_address("fd00::53")};

  // The captured text is taken before the result is checked, so the capture ends on failure too.
  // error() is evaluated only if the check fails.
  std::string init_output(const std::filesystem::path& path) {
    ::testing::internal::CaptureStdout();
    auto r = modes::init(path, dns, std::nullopt, lister);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r) << r.error().full_text();
    return out;
  }
  // Gives no DNS servers, no forwarding mode and no interface, so what the result holds comes from
  // the file, the lister or the defaults. `tolerate` is the flag that lets a start succeed without
  // a home network.
  common::Result<mesh_vpn::config::AppConfig, common::Error> load(const std::filesystem::path& path,
                                                                bool tolerate = false) {
    auto loaded = load_or_create_configuration({path, {}, std::nullopt, tolerate, std::nullopt}, lister);
    if (!loaded) return std::unexpected(loaded.error());
    return std::move(loaded->config);
  }
};

TEST_F(Setup, InitCreatesTheConfigurationAndKeyThenKeepsThem) {
  auto out = init_output("conf/ostrevane-host.toml");
  const std::string kGoldenInit = fmt::format(fmt::runtime(kGoldenInitFormat), dir.path().string());
  EXPECT_EQ(support::read_text("conf/ostrevane-host.toml"), kGoldenInit);
  auto key = support::read_file("conf/ostrevane-host.key");
  EXPECT_EQ(key.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat("conf/ostrevane-host.key", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto id = mesh_vpn::storage::identity::public_id_of_file("conf/ostrevane-host.key");
  ASSERT_TRUE(id);
  EXPECT_EQ(out, "Ostrevane host ready\nIdentity: " + *id + "\nConfiguration: conf/ostrevane-host.toml\n");

  dns.clear();  // an empty list keeps the file's servers
  EXPECT_EQ(init_output("conf/ostrevane-host.toml"), out);
  EXPECT_EQ(support::read_file("conf/ostrevane-host.key"), key);
  EXPECT_EQ(support::read_text("conf/ostrevane-host.toml"), kGoldenInit);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(modes::identity("conf/ostrevane-host.toml", false));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), *id + "\n");
}

TEST_F(Setup, ABareFileNameLiesInTheWorkingDirectoryAndTheKeyIsFoundFromAnywhere) {
  auto out = init_output("host.toml");
  auto config = mesh_vpn::config::AppConfig::load("host.toml");
  ASSERT_TRUE(config) << config.error().text();
  // The saved key path is absolute although the configuration was given as a bare name; this lets
  // the key be found from another working directory later on.
  EXPECT_EQ(config->identity_path, dir.path() / "ostrevane-host.key");
  auto id = mesh_vpn::storage::identity::public_id_of_file(dir.path() / "ostrevane-host.key");
  ASSERT_TRUE(id);
  EXPECT_EQ(out, "Ostrevane host ready\nIdentity: " + *id + "\nConfiguration: host.toml\n");

  // A relative configuration path made in one directory, read from another.
  init_output("conf/ostrevane-host.toml");
  auto conf_id = mesh_vpn::storage::identity::public_id_of_file(dir.path() / "conf" / "ostrevane-host.key");
  ASSERT_TRUE(conf_id);
  // Nested in the fixture's guard and ended before it. From inside `conf`, a key path saved as
  // relative would lead to conf/conf, which the last check rules out.
  CwdGuard elsewhere(dir.path() / "conf");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(modes::identity("ostrevane-host.toml", false));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), *conf_id + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "conf" / "conf")) << "no second identity";
}

TEST_F(Setup, DirectoriesAsConfigurationPathsAreRefused) {
  for (const char* path : {".", "..", "conf/.."}) {
    auto r = modes::init(path, dns, std::nullopt, lister);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().full_text(), std::string("host configuration must be a regular file: ") + path + " is a directory");
  }
}

// Uses lstat, so a link would report its own mode, and masks with 07777 rather than 0777 so that
// the sticky bit shows: 01777 & 0777 would read as 0777. If lstat fails, the zeroed struct gives
// 0.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(Setup, OnlyDirectoriesTheHostMadeAreRestricted) {
  // A shared directory (sticky, world-writable) that holds the configuration keeps its mode; the
  // host's own administration directory is restricted even when it existed before.
  std::filesystem::create_directories("shared/administration");
  ASSERT_EQ(::chmod("shared", 01777), 0);
  ASSERT_EQ(::chmod("shared/administration", 0755), 0);
  init_output("shared/ostrevane-host.toml");
  EXPECT_EQ(mode_of("shared"), 01777u);
  ASSERT_TRUE(modes::configure_admin("shared/ostrevane-host.toml"));
  EXPECT_EQ(mode_of("shared"), 01777u);
  EXPECT_EQ(mode_of("shared/administration"), 0700u);

  // Directories that init makes are private, the missing parents too.
  const mode_t before = ::umask(0);
  // With the umask at 0, the 0700 below has to come from the host's own code; a strict umask in
  // the test run would hide a directory made too open.
  init_output("made/conf/ostrevane-host.toml");
  ::umask(before);
  EXPECT_EQ(mode_of("made"), 0700u);
  EXPECT_EQ(mode_of("made/conf"), 0700u);

  // A file in place of the directory is named in the error.
  support::write_file("file", "x");
  auto r = modes::init("file/ostrevane-host.toml", dns, std::nullopt, lister);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "file: Not a directory (os error 20)");
}

TEST_F(Setup, HostStartRulesOverAnExistingFile) {
  std::filesystem::create_directory("c");
  // Mixes settings that a load keeps with ones it overrides, and has no [home_host], so the load
  // has to add one. `password_required` even holds a string, yet the file is accepted.
  support::write_file("c/ostrevane-host.toml",
                      "# a comment\nmode = \"gateway\"\nhost_forwarding = \"kernel\"\npassword_required = \"yes\"\n"
                      "identity_path = \"c/k.key\"\ninterface_name = \"vantorlink\"\nmtu = 1400\nroutes = []\n"
                      "whitelist_enabled = false\ndns_servers = [\"10.1.1.1\", \"10.1.1.2\", \"10.1.1.3\"]\n");
  auto config = load("c/ostrevane-host.toml");
  ASSERT_TRUE(config) << config.error().full_text();
  EXPECT_EQ(config->host_forwarding, mesh_vpn::config::HostForwarding::Kernel);
  // The file says false: the host turns the whitelist on, and rewriting the file drops the comment
  // and the password setting.
  EXPECT_TRUE(config->whitelist_enabled);
  EXPECT_FALSE(config->password_required);
  EXPECT_EQ(config->dns_servers.size(), 3u);
  auto text = support::read_text("c/ostrevane-host.toml");
  EXPECT_EQ(text.find("password_required"), std::string::npos);
  EXPECT_EQ(text.find("# a comment"), std::string::npos);
  EXPECT_NE(text.find("[home_host]"), std::string::npos);
  // The relative key path counts from the working directory, not from the configuration's own:
  // c/k.key, not c/c/k.key.
  EXPECT_EQ(support::read_file("c/k.key").size(), 32u);

  // A start in `run` mode sets userspace forwarding; given servers replace the file's. Naming the
  // saved interface detects nothing again.
  auto start = [&](std::optional<std::string> home_interface) {
    return load_or_create_configuration({"c/ostrevane-host.toml", {*common::ip_network::parse_address("10.2.2.2")},
                                         mesh_vpn::config::HostForwarding::Userspace, true, std::move(home_interface)},
                                        lister);
  };
  lister.adapters[0].addresses = {{support::raw_address("192.168.7.20"), 24}};  // eth0 moved: not seen again
  auto run = start("eth0");
  ASSERT_TRUE(run) << run.error().full_text();
  EXPECT_EQ(run->config.host_forwarding, mesh_vpn::config::HostForwarding::Userspace);
  ASSERT_EQ(run->config.dns_servers.size(), 1u);
  EXPECT_EQ(run->config.home_host->approved_networks[0].to_string(), "192.168.1.0/24");

  // Another interface is chosen as for a new configuration, with the next generation, or refused
  // with the file unchanged; a tolerant start does not drop it either.
  const std::string saved = support::read_text("c/ostrevane-host.toml");
  auto absent = start("wlan9");
  ASSERT_FALSE(absent);
  EXPECT_EQ(support::read_text("c/ostrevane-host.toml"), saved);
  auto fresh = load_or_create_configuration({"d/ostrevane-host.toml", {}, std::nullopt, false, "wlan9"}, lister);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(absent.error().full_text(), fresh.error().full_text());
  EXPECT_FALSE(std::filesystem::exists("d")) << "the directory it made is removed again";

  // Copied from eth0 so that eth1 shares its other properties and can be chosen like it; name,
  // index, hardware address and network are then its own.
  auto second = lister.adapters[0];
  second.name = "eth1";
  second.index = 3;
  second.hardware_address = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};
  second.addresses = {{support::raw_address("192.168.9.20"), 24}};
  lister.adapters.push_back(second);
  auto moved = start("eth1");
  ASSERT_TRUE(moved) << moved.error().full_text();
  EXPECT_EQ(moved->config.home_host->selected_interface.name(), "eth1");
  EXPECT_EQ(moved->config.home_host->approved_networks[0].to_string(), "192.168.9.0/24");
  EXPECT_EQ(moved->config.home_host->generation, run->config.home_host->generation + 1);
}

TEST_F(Setup, RefusedFilesStayByteIdentical) {
  std::filesystem::create_directory("c");
  const std::string base =
      "identity_path = \"c/k.key\"\ninterface_name = \"vantorlink\"\nroutes = []\n";
  // Each text is wrong in one way: client mode, a float for the mtu, a date for a boolean, a key
  // in the wrong case, and bytes that are not UTF-8. The last one is given its length of 6 because
  // it contains zero bytes, at which a string built from the plain literal would stop.
  const std::pair<std::string, std::string> refused[] = {
      {"mode = \"client\"\nmtu = 1500\n" + base, "existing configuration belongs to a VPN client"},
      {"mode = \"gateway\"\nmtu = 1500.0\n" + base, "cannot parse c/ostrevane-host.toml: TOML parse error at line"},
      {"mode = \"gateway\"\nmtu = 1500\nwhitelist_enabled = 1979-05-27T07:32:00Z\n" + base,
       "cannot parse c/ostrevane-host.toml: TOML parse error at line"},
      {"Mode = \"gateway\"\nmtu = 1500\n" + base, "cannot parse c/ostrevane-host.toml: TOML parse error at line"},
      {std::string("\xff\xfem\0o\0", 6), "cannot read c/ostrevane-host.toml: "},
  };
  for (const auto& [text, start] : refused) {
    support::write_file("c/ostrevane-host.toml", text);
    auto r = load("c/ostrevane-host.toml");
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().full_text().starts_with(start)) << r.error().full_text();
    EXPECT_EQ(support::read_text("c/ostrevane-host.toml"), text);
  }
  EXPECT_NE(load("c/ostrevane-host.toml").error().full_text().find("valid UTF-8"), std::string::npos);
}

TEST_F(Setup, OnlyRegularFilesAreRead) {
  std::filesystem::create_directories("c/ostrevane-host.toml");
  EXPECT_EQ(load("c/ostrevane-host.toml").error().full_text(), "host configuration must be a regular file");
  std::filesystem::remove("c/ostrevane-host.toml");
  ASSERT_EQ(::mkfifo("c/ostrevane-host.toml", 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so its type must be found out
  // without such an open.
  EXPECT_EQ(load("c/ostrevane-host.toml").error().full_text(), "host configuration must be a regular file");
  std::filesystem::remove("c/ostrevane-host.toml");
  support::write_file("c/real.toml", "mode = \"gateway\"\n");
  // The target is relative to the link's directory and thus names c/real.toml, a regular file; the
  // refusal is due to the link alone.
  std::filesystem::create_symlink("real.toml", "c/ostrevane-host.toml");
  EXPECT_EQ(load("c/ostrevane-host.toml").error().full_text(), "host files must not be symbolic links");
}

TEST_F(Setup, MissingHomeNetworkFailsInitAndIsToleratedAtStart) {
  lister.adapters.clear();
  auto r = modes::init("conf/ostrevane-host.toml", dns, std::nullopt, lister);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full_text().find("No active physical home connection is available"), std::string::npos);
  // Kernel forwarding is asked for, but without a home network the tolerant start falls back to
  // userspace and leaves home_host empty. The failed init before it does not stand in the way.
  auto start = load_or_create_configuration(
      {"conf/ostrevane-host.toml", {}, mesh_vpn::config::HostForwarding::Kernel, true, std::nullopt}, lister);
  ASSERT_TRUE(start) << start.error().full_text();
  EXPECT_EQ(start->config.host_forwarding, mesh_vpn::config::HostForwarding::Userspace);
  EXPECT_FALSE(start->config.home_host);
}

}  // namespace ostrevane_host_setup_test
}  // namespace ostrevane_host::setup

namespace ostrevane_host::modes {
namespace ostrevane_host_setup_test {

TEST(IdentityMode, ReadsOnlyARegularConfiguration) {
  support::TempDir dir;
  auto fifo = dir.path() / "ostrevane-host.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = identity(fifo, true);  // must not block on the FIFO
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full_text().find("cannot read " + fifo.string() + ": not a regular file"), std::string::npos)
      << r.error().full_text();

  // Without --create a missing key file fails and creates nothing.
  auto path = dir.path() / "c.toml";
  support::write_file(path, fmt::format("mode = \"gateway\"\nidentity_path = \"{}\"\ninterface_name = \"vantorlink\"\n"
                                        "mtu = 1500\nroutes = []\n",
                                        (dir.path() / "k.key").string()));
  // The order matters: the refusal must leave no key, the call with create then makes it, and a
  // last call without create prints the same identity from that file.
  EXPECT_FALSE(identity(path, false));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "k.key"));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(identity(path, true));
  auto first = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(identity(path, false));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), first);
  EXPECT_EQ(first.size(), 44u);
}

}  // namespace ostrevane_host_setup_test
}  // namespace ostrevane_host::modes
