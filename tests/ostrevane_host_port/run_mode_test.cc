// `ostrevane-host run`, the real executable on the real administration port 127.0.0.1:58443.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <variant>

#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/version.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/home_setup/detection.h"
#include "mesh_vpn/storage/account_binding.h"
#include "mesh_vpn/storage/device_registry.h"
#include "mesh_vpn/storage/identity.h"
#include "mesh_vpn/wire/control.h"
#include "ostrevane_host/loopback_http.h"
#include "platform/network_interfaces.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/child_process.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "support/test_device.h"
#include "support/test_relay.h"
#include "support/test_relay_handshake.h"
#include "support/test_relay_road.h"
#include "support/test_relay_setup.h"
#include "support/website_server.h"

namespace ostrevane_host_port_run_mode_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrevane_host_test::http_get;
using ostrevane_host_test::port_free;

constexpr std::uint16_t kPort = 58443;
const std::string kBanner = "Ostrevane host starting · " + std::string(common::version::release());
const std::string kReady = "Ostrevane administration ready. Press Ctrl+C to stop.";
const std::string kPortOwned = "another program already uses the Ostrevane administration port 127.0.0.1:58443";

// A user's environment of its own below `dir`.
std::vector<std::string> user_environment(const fs::path& dir, std::vector<std::string> extra = {}) {
  extra.push_back("HOME=" + (dir / "home").string());
  extra.push_back("XDG_DATA_HOME=" + (dir / "home" / ".local" / "share").string());
  extra.push_back("XDG_CONFIG_HOME=" + (dir / "home" / ".config").string());
  extra.push_back("LOCALAPPDATA=" + (dir / "local").string());
  return support::child_environment(extra);
}

support::ChildProcess run_mode(const fs::path& dir, std::vector<std::string> extra = {}) {
  return support::ChildProcess(support::host_executable(), {"--config", (dir / "ostrevane-host.toml").string(), "run"},
                               user_environment(dir, std::move(extra)));
}

TEST(RunMode, ServesTheAdministrationPortUntilCtrlCOrTermThenStopsCleanly) {
  for (int stop_signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
    support::TempDir dir;
    auto host = run_mode(dir.path());
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.wait_for_line(kReady, 60s)) << host.output() << host.errors();
    EXPECT_TRUE(host.output().starts_with(kBanner + "\n" + kReady + "\n")) << host.output();
    auto page = http_get(kPort);
    EXPECT_EQ(page.status, 200) << page.head;
    EXPECT_NE(page.body.find("<title>Your Home Host · Ostrevane</title>"), std::string::npos) << page.body;

    host.signal(stop_signal);
    EXPECT_EQ(host.wait(30s), 0) << host.errors();
    EXPECT_EQ(host.output(), kBanner + "\n" + kReady + "\nOstrevane host stopped cleanly.\n");
    EXPECT_EQ(host.errors(), "");
    EXPECT_TRUE(port_free(kPort));

    // The log directory beside the configuration file, restricted to its owner.
    struct stat logs {};
    ASSERT_EQ(::stat((dir.path() / "logs").c_str(), &logs), 0);
    EXPECT_EQ(logs.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "logs" / "ostrevane-host.log"));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "ostrevane-host.toml"));
  }
}

TEST(RunMode, AStandardOutputWithoutReaderDoesNotStopTheHost) {
  support::TempDir dir;
  auto host = run_mode(dir.path());
  host.close_output();  // the banner, the readiness and the clean-stop lines meet a broken pipe
  int status = 0;
  for (int i = 0; i < 600 && status != 200; ++i) {
    status = http_get(kPort).status;
    if (status != 200) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(status, 200) << host.errors();
  host.signal(SIGINT);
  EXPECT_EQ(host.wait(30s), 0) << host.errors();
  EXPECT_TRUE(port_free(kPort));
}

TEST(RunMode, AHeldPortEndsWithTheReportAndTheMessageBox) {
  support::TempDir dir;
  std::uint16_t port = kPort;
  auto held = ostrevane_host_test::listen_on(port);
  ASSERT_TRUE(held) << "127.0.0.1:58443 is taken by something else on this computer";

  // A desktop whose message box records what it was asked to show.
  const auto bin = dir.path() / "bin";
  fs::create_directories(bin);
  const auto shown = dir.path() / "shown";
  {
    std::ofstream zenity(bin / "zenity");
    zenity << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << shown.string() << "'\n";
  }
  fs::permissions(bin / "zenity", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  auto host = run_mode(dir.path(), {"DISPLAY=:77", "PATH=" + bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")});
  EXPECT_EQ(host.wait(60s), 1);
  EXPECT_EQ(host.output(), "");
  EXPECT_EQ(host.errors(), "Ostrevane could not complete this action: " + kPortOwned + "\n");
  EXPECT_EQ(support::read_text(shown), "--error\n--title=Ostrevane\n--no-markup\n--text=" + kPortOwned + "\n");
}

TEST(RunMode, AFailureAfterTheBindFreesThePort) {
  support::TempDir dir;
  support::write_file(dir.path() / "dns.toml", "servers = []\n");
  auto host = run_mode(dir.path());
  EXPECT_EQ(host.wait(60s), 1);
  EXPECT_TRUE(host.errors().starts_with("Ostrevane could not complete this action: saved DNS settings are malformed"))
      << host.errors();
  EXPECT_EQ(host.output(), "");
  EXPECT_TRUE(port_free(kPort));
}

TEST(RunMode, JoinsTheSeedRelayOfATestBuildAndLeavesItOnStop) {
  // A relay that asks the cheapest hello the relay network allows, and the host started with the
  // configuration that asks no more: mining at the compiled-in difficulty could outlast the
  // readiness wait on a loaded machine.
  auto side = std::make_shared<support::RelayHandshake>(nullptr, support::cheapest_client_handshake());
  support::TestRelay relay({.protocol = "vantorlink-session-v2", .handshake = side});
  support::TempDir dir;
  const auto seeds = dir.path() / "seeds.toml";
  support::write_file(seeds, "[[relay]]\naddress = \"127.0.0.1:" + std::to_string(relay.address().port) +
                                 "\"\nname = \"test relay\"\nregion = \"loopback\"\n");
  fs::permissions(seeds, fs::perms::owner_read | fs::perms::owner_write);
  const auto configuration = dir.path() / "relay-configuration.toml";
  support::write_file(configuration, std::string(support::cheapest_relay_configuration()));
  fs::permissions(configuration, fs::perms::owner_read | fs::perms::owner_write);
  auto host = run_mode(dir.path(), {"OSTREVANE_TEST_SEED_RELAYS=" + seeds.string(),
                                    "OSTREVANE_TEST_RELAY_CONFIGURATION=" + configuration.string()});
  ASSERT_TRUE(host.wait_for_line(kReady, 60s)) << host.output() << host.errors();

  const auto log_file = dir.path() / "logs" / "ostrevane-host.log";
  auto logged = [&](std::string_view line) { return support::read_text(log_file).find(line) != std::string::npos; };
  ASSERT_TRUE(support::TestRelay::wait([&] { return logged("first relay ready"); }, 60s)) << support::read_text(log_file);
  EXPECT_TRUE(logged("connected_relays=1 client_max_bytes_per_second=125000000")) << support::read_text(log_file);
  EXPECT_TRUE(logged("test seed relay list in use"));
  EXPECT_TRUE(logged("test relay configuration in use"));
  auto records = side->records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().error, std::nullopt);
  EXPECT_TRUE(logged("VPN identity ready identity=" + records.back().identity)) << "the host's own identity joined";

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(30s), 0) << host.errors();
  EXPECT_EQ(host.output(), kBanner + "\n" + kReady + "\nOstrevane host stopped cleanly.\n");
  const std::string log = support::read_text(log_file);
  EXPECT_EQ(log.find("VPN transport stopping"), log.rfind("VPN transport stopping")) << "one stop";
  EXPECT_NE(log.find("VPN transport stopping"), std::string::npos) << log;
  EXPECT_TRUE(support::TestRelay::wait([&] {
    auto connections = relay.connections();
    return !connections.empty() && connections.back().closed.has_value();
  })) << "the host closed its relay connection";
}

// A home network connection in the test's own network namespace: a veth "ovhome0" with
// 192.168.1.20/24 and the default route through 192.168.1.1 (no traffic leaves the namespace:
// its peer end lies beside it), and a stand-in /sys/class/net below `dir` in which the veth has a
// device behind it, so that the host, pointed at it, takes the link for a physical one. Gone with
// the object.
class HomeConnection {
 public:
  explicit HomeConnection(const fs::path& dir) : sysfs_(dir / "sys-class-net") {
    // No IPv6 link-local address: its duplicate address detection would end a second after the
    // link came up, and the host would see the network change under a running test.
    ready_ = std::system("ip link add ovhome0 type veth peer name ovhome1 && ip link set ovhome0 addrgenmode none"
                         " && ip link set ovhome1 addrgenmode none && ip address add 192.168.1.20/24 dev ovhome0"
                         " && ip link set ovhome1 up && ip link set ovhome0 up"
                         " && ip route add default via 192.168.1.1 dev ovhome0") == 0;
    if (!ready_) return;
    platform::network_interfaces::SystemInterfaceLister lister;
    ready_ = false;
    // The veth's operational state follows its peer's within moments.
    std::optional<platform::network_interfaces::Adapter> link;
    for (int i = 0; i < 100 && !link; ++i) {
      auto adapters = lister.list_adapters();
      if (!adapters) return;
      for (const auto& a : *adapters)
        if (a.name == "ovhome0" && a.up) link = a;
      if (!link) std::this_thread::sleep_for(50ms);
    }
    if (!link) return;
    {
      const auto& a = *link;
      std::string mac;
      for (std::size_t i = 0; i < a.hardware_address.size(); ++i) mac += fmt::format("{}{:02x}", i ? ":" : "", a.hardware_address[i]);
      fs::create_directories(sysfs_ / "ovhome0" / "device");
      support::write_file(sysfs_ / "ovhome0" / "ifindex", std::to_string(a.index) + "\n");
      support::write_file(sysfs_ / "ovhome0" / "address", mac + "\n");
      ready_ = true;
    }
  }
  ~HomeConnection() { [[maybe_unused]] int ignored = std::system("ip link del ovhome0 2>/dev/null"); }
  HomeConnection(const HomeConnection&) = delete;
  HomeConnection& operator=(const HomeConnection&) = delete;
  bool ready() const { return ready_; }
  const fs::path& sysfs() const { return sysfs_; }

 private:
  fs::path sysfs_;
  bool ready_ = false;
};

// The home network of `connection`, detected as the host detects it when it starts (the
// configuration's DNS server as the resolver), or why there is none.
common::Result<mesh_vpn::config::HostHomePolicy, std::string> machine_home_network(const HomeConnection& connection) {
  platform::network_interfaces::SystemPaths paths;
  paths.sys_class_net = connection.sysfs();
  platform::network_interfaces::SystemInterfaceLister lister(paths);
  const std::vector dns{boost::asio::ip::make_address("192.168.1.53")};
  auto policy = mesh_vpn::home_setup::select_home_connection("Ostrevane Home", std::nullopt, dns, false, lister);
  if (!policy) return std::unexpected(policy.error().text());
  return std::move(*policy);
}

// A linked Home host of its own below `dir`: its configuration (gateway, the home network `home`
// saved, else a made-up one, eth0 with 192.168.1.0/24; linked to the website as host
// 1b4e28ba-...), its identity, and `device` paired with it, confirmed, in its device registry as
// pairing stores it. The host's identity.
std::string linked_home_host(const fs::path& dir, const std::string& device,
                             const std::optional<mesh_vpn::config::HostHomePolicy>& home = std::nullopt) {
  auto key = mesh_vpn::storage::identity::load_or_create(dir / "ostrevane-host.key");
  EXPECT_TRUE(key) << key.error().text();
  if (!key) return {};
  const std::string identity = relay_lib::crypto::asymmetric::encode_identity((*key)->identity());
  support::write_file(dir / "ostrevane-host.toml", R"(mode = "gateway"
host_forwarding = "userspace"
dns_servers = ["192.168.1.53"]
host_access = "internet"
identity_path = ")" + (dir / "ostrevane-host.key").string() + R"("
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

[ostrevane]
host_id = "1b4e28ba-2fa1-4d2e-883f-0016d3cca427"
display_name = "Living room"
)");
  if (home) {
    auto config = mesh_vpn::config::AppConfig::read_toml_text(support::read_text(dir / "ostrevane-host.toml"));
    EXPECT_TRUE(config) << config.error();
    if (!config) return {};
    config->home_host = *home;
    auto text = mesh_vpn::config::render_app_config(*config);
    EXPECT_TRUE(text) << text.error();
    if (!text) return {};
    support::write_file(dir / "ostrevane-host.toml", *text);
  }
  {
    // The account binding that linking the host saved, for the configured host identifier.
    auto config = mesh_vpn::config::AppConfig::read_toml_text(support::read_text(dir / "ostrevane-host.toml"));
    EXPECT_TRUE(config) << config.error();
    if (!config) return {};
    fs::create_directories(dir / "administration");
    auto bound = mesh_vpn::storage::account_binding::write(dir / "administration", *config);
    EXPECT_TRUE(bound) << bound.error().text();
  }
  mesh_vpn::storage::device_registry::RegisteredDevice paired;
  paired.pairing_id.fill(1);
  paired.confirmation_request_id.fill(2);
  paired.client_identity = device;
  paired.display_name = "Phone";
  paired.confirmed = true;
  const std::vector devices{paired};
  auto stored = mesh_vpn::storage::device_registry::encode(
      dir / "administration" / mesh_vpn::storage::device_registry::kDevicesFile, identity, devices, "Ostrevane device registry");
  EXPECT_TRUE(stored) << stored.error().text();
  return identity;
}

// The website's answer to a host report: the devices it confirms, for the next hour.
std::string host_policy(const std::vector<std::string>& devices) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return nlohmann::json{{"allowed_device_identities", devices}, {"expires_at", now.count() + 3600}, {"pending_relays", false}}
      .dump();
}

// The real linked Home host with `home` saved (see linked_home_host) asked for Home admission by a
// device paired with it: the host reports itself to the test website, whose answer confirms the
// device; the device, attached to the test relay the host joined, sets up its session with the
// host over the relay and asks. `answer` is the host's one answer over the relay, `log` its log
// once it has stopped cleanly.
void ask_linked_host(const HomeConnection& connection, const std::optional<mesh_vpn::config::HostHomePolicy>& home,
                     std::optional<mesh_vpn::HomeControlMessage>& answer, std::string& log) {
  support::RelayKey relay_key = relay_lib::crypto::asymmetric::generate_signing_key().first;
  // The cheapest hello, as in the join above: the compiled-in one could outlast the readiness wait.
  auto side = std::make_shared<support::RelayHandshake>(relay_key, support::cheapest_client_handshake());
  auto setup = std::make_shared<support::RelaySetupSide>(std::vector{relay_key});
  support::TestRelay relay(
      {.protocol = "vantorlink-session-v2", .setup = setup, .relay_keys = {relay_key}, .handshake = side});
  support::RelayRoad road(relay, side, setup, relay_key);
  support::TestDevice phone;
  support::TempDir dir;
  const std::string host_identity = linked_home_host(dir.path(), phone.identity(), home);
  ASSERT_FALSE(host_identity.empty());

  const std::string report_target = "/api/hosts/1b4e28ba-2fa1-4d2e-883f-0016d3cca427/metadata?password_access=true";
  support::WebsiteServer website([&](const support::WebsiteRequest& request) {
    support::WebsiteAnswer answer;
    answer.status = 200;
    answer.body = host_policy({phone.identity()});
    if (request.method != "POST" || request.target != report_target) answer.status = 404;
    return answer;
  });
  const auto roots = dir.path() / "website-roots.pem";
  support::write_file(roots, website.certificate_pem());
  fs::permissions(roots, fs::perms::owner_read | fs::perms::owner_write);
  const auto seeds = dir.path() / "seeds.toml";
  support::write_file(seeds, "[[relay]]\naddress = \"127.0.0.1:" + std::to_string(relay.address().port) +
                                 "\"\nname = \"test relay\"\nregion = \"loopback\"\n");
  fs::permissions(seeds, fs::perms::owner_read | fs::perms::owner_write);
  const auto configuration = dir.path() / "relay-configuration.toml";
  support::write_file(configuration, std::string(support::cheapest_relay_configuration()));
  fs::permissions(configuration, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir.path() / "programdata");
  auto host = run_mode(dir.path(), {"OSTREVANE_TEST_SEED_RELAYS=" + seeds.string(),
                                    "OSTREVANE_TEST_RELAY_CONFIGURATION=" + configuration.string(),
                                    "OSTREVANE_TEST_WEBSITE=" + website.origin(),
                                    "OSTREVANE_TEST_WEBSITE_ROOTS=" + roots.string(),
                                    "ProgramData=" + (dir.path() / "programdata").string(),
                                    "OSTREVANE_TEST_SYS_CLASS_NET=" + connection.sysfs().string()});
  ASSERT_TRUE(host.wait_for_line(kReady, 60s)) << host.output() << host.errors();

  const auto log_file = dir.path() / "logs" / "ostrevane-host.log";
  auto logged = [&](std::string_view line) { return support::read_text(log_file).find(line) != std::string::npos; };
  ASSERT_TRUE(support::TestRelay::wait([&] { return logged("VPN identity ready identity=" + host_identity); }, 60s))
      << support::read_text(log_file);
  ASSERT_TRUE(support::TestRelay::wait([&] { return logged("Ostrevane host policy updated"); }, 60s))
      << support::read_text(log_file);
  ASSERT_FALSE(website.requests().empty());
  EXPECT_NE(website.requests().front().body.find(phone.identity()), std::string::npos) << "the paired device was reported";

  phone.attach(road);
  ASSERT_TRUE(phone.establish_over(road, host_identity))
      << testing::PrintToString(road.refusals()) << testing::PrintToString(phone.refusals()) << support::read_text(log_file);
  mesh_vpn::HomeAdmissionRequest request{.attempt_id = *mesh_vpn::HomeAttemptId::draw()};
  auto encoded = mesh_vpn::wire::control::encode_home_request(request);
  ASSERT_TRUE(encoded);
  phone.send(*side, host_identity, *encoded);
  auto answers = phone.received(1, 60s);
  ASSERT_EQ(answers.size(), 1u) << "refused by the relay: " << testing::PrintToString(road.refusals())
                                << ", by the device: " << testing::PrintToString(phone.refusals()) << "\n"
                                << support::read_text(log_file);
  auto decoded = mesh_vpn::wire::control::decode_home_control(answers[0]);
  ASSERT_TRUE(decoded) << decoded.error().text();
  answer = std::move(*decoded);

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(30s), 0) << host.errors();
  EXPECT_EQ(host.output(), kBanner + "\n" + kReady + "\nOstrevane host stopped cleanly.\n");
  log = support::read_text(log_file);
  EXPECT_NE(log.find("VPN transport stopping"), std::string::npos) << log;
  EXPECT_EQ(log.find("VPN transport stopping"), log.rfind("VPN transport stopping")) << "one stop";
}

// On the home network the machine has, the host admits the device and the first lease's
// addresses come back over the relay.
TEST(RunMode, AdmitsItsPairedDeviceOverTheTestRelayOnceTheWebsiteConfirmsIt) {
  support::TempDir net;
  HomeConnection connection(net.path());
  ASSERT_TRUE(connection.ready()) << "cannot make the test's home connection";
  auto home = machine_home_network(connection);
  ASSERT_TRUE(home) << "the host detects no home network on the test's connection: " << home.error();
  std::optional<mesh_vpn::HomeControlMessage> answer;
  std::string log;
  ask_linked_host(connection, *home, answer, log);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(std::holds_alternative<mesh_vpn::HomeAdmissionAccepted>(*answer)) << log;
  const auto& grant = std::get<mesh_vpn::HomeAdmissionAccepted>(*answer);
  EXPECT_EQ(grant.tunnel_ipv4, (std::array<std::uint8_t, 4>{10, 77, 0, 2}));
  EXPECT_EQ(boost::asio::ip::address_v6(grant.tunnel_ipv6).to_string(), "fd77:a7c1:5e3b::2");
  EXPECT_NE(log.find("Home device admitted"), std::string::npos) << log;
}

// A saved home network the machine does not have (made up: eth0 with 192.168.1.0/24): the host
// refuses the device rather than admit it into the network it now sits in.
TEST(RunMode, RefusesItsPairedDeviceWhenTheSavedHomeNetworkIsNotTheMachines) {
  support::TempDir net;
  HomeConnection connection(net.path());
  ASSERT_TRUE(connection.ready()) << "cannot make the test's home connection";
  std::optional<mesh_vpn::HomeControlMessage> answer;
  std::string log;
  ask_linked_host(connection, std::nullopt, answer, log);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(std::holds_alternative<mesh_vpn::HomeAdmissionRejection>(*answer)) << log;
  EXPECT_EQ(std::get<mesh_vpn::HomeAdmissionRejection>(*answer).message, "Home network requires review");
  EXPECT_EQ(log.find("Home device admitted"), std::string::npos) << log;
}

}  // namespace ostrevane_host_port_run_mode_test
