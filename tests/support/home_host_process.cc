#include "support/home_host_process.h"

#include <chrono>
#include <sstream>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/internet_checksum.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/storage/account_binding.h"
#include "mesh_vpn/storage/device_registry.h"
#include "mesh_vpn/storage/identity.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "support/paths.h"
#include "support/windows_sysroot.h"

namespace support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void write_private(const fs::path& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// A linked Home host of its own below `dir`: its configuration (gateway, the home network
// 192.168.77.0/24 on home0 02:11:22:33:44:55 saved, linked to the website as host 1b4e28ba-...,
// the account binding saved as linking stores it), its identity, and `devices` paired with it,
// confirmed, in its device registry as pairing stores it. The host's identity, or what failed.
common::Result<std::string, std::string> linked_home_host(const fs::path& dir, const std::vector<std::string>& devices,
                                                          bool linked = true) {
  auto key = mesh_vpn::storage::identity::load_or_create(dir / "ostrevane-host.key");
  if (!key) return std::unexpected(key.error().text());
  const std::string identity = relay_lib::crypto::asymmetric::encode_identity((*key)->identity());
  write_file(dir / "ostrevane-host.toml", R"(mode = "gateway"
host_forwarding = "userspace"
dns_servers = ["192.168.77.53"]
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
approved_networks = ["192.168.77.0/24"]
allow_home_internet = false
strict_resolver = "192.168.77.53:53"
loopback_resolver_explicitly_accepted = false

[home_host.selected_interface]
name = "home0"
hardware_address = [
    2,
    17,
    34,
    51,
    68,
    85,
]
)" + std::string(linked ? R"(
[ostrevane]
host_id = "1b4e28ba-2fa1-4d2e-883f-0016d3cca427"
display_name = "Living room"
)"
                                                                                                  : ""));
  fs::create_directories(dir / "administration");
  if (linked) {
    auto configuration = mesh_vpn::config::AppConfig::read_toml_text(read_text(dir / "ostrevane-host.toml"));
    if (!configuration) return std::unexpected(configuration.error());
    auto bound = mesh_vpn::storage::account_binding::write(dir / "administration", *configuration);
    if (!bound) return std::unexpected(bound.error().text());
  }
  std::vector<mesh_vpn::storage::device_registry::RegisteredDevice> registered;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    mesh_vpn::storage::device_registry::RegisteredDevice paired;
    paired.pairing_id.fill(static_cast<std::uint8_t>(1 + 2 * i));
    paired.confirmation_request_id.fill(static_cast<std::uint8_t>(2 + 2 * i));
    paired.client_identity = devices[i];
    paired.display_name = i == 0 ? "Phone" : i == 1 ? "Tablet" : "Device " + std::to_string(i + 1);
    paired.confirmed = true;
    registered.push_back(std::move(paired));
  }
  auto stored = mesh_vpn::storage::device_registry::encode(
      dir / "administration" / mesh_vpn::storage::device_registry::kDevicesFile, identity, registered,
      "Ostrevane device registry");
  if (!stored) return std::unexpected(stored.error().text());
  return identity;
}

// The website's answer to a host report: the devices it confirms, for the next hour.
std::string host_policy(const std::vector<std::string>& devices) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return nlohmann::json{{"allowed_device_identities", devices}, {"expires_at", now.count() + 3600}, {"pending_relays", false}}
      .dump();
}

// A stand-in for /sys/class/net below `dir` in which home0 (given the saved hardware address
// first) is a physical Ethernet link: the namespace's home0 is a veth, which the host would never
// take for a home connection. The directory, empty on failure.
fs::path physical_home0(const HomeLan& lan, const fs::path& dir) {
  if (lan.run_in_host("ip link set home0 address 02:11:22:33:44:55") != 0) return {};
  const auto entry = dir / "sys-class-net" / "home0";
  fs::create_directories(entry / "device");
  write_file(entry / "ifindex", std::to_string(lan.host_interface_index()) + "\n");
  write_file(entry / "address", "02:11:22:33:44:55\n");
  return dir / "sys-class-net";
}

}  // namespace

std::vector<std::string> user_environment(const fs::path& dir, std::vector<std::string> extra) {
  extra.push_back("HOME=" + (dir / "home").string());
  extra.push_back("XDG_DATA_HOME=" + (dir / "home" / ".local" / "share").string());
  extra.push_back("XDG_CONFIG_HOME=" + (dir / "home" / ".config").string());
  extra.push_back("LOCALAPPDATA=" + (dir / "local").string());
  return child_environment(extra);
}

std::vector<std::uint8_t> device_udp_packet(std::array<std::uint8_t, 4> to, std::uint16_t port, std::string_view payload,
                                            std::uint16_t from_port) {
  std::vector<std::uint8_t> p(28 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[6] = 0x40;  // do not fragment
  p[8] = 64;
  p[9] = 17;
  p[12] = 10, p[13] = 77, p[14] = 0, p[15] = 2;
  std::copy(to.begin(), to.end(), p.begin() + 16);
  p[20] = static_cast<std::uint8_t>(from_port >> 8), p[21] = static_cast<std::uint8_t>(from_port);
  p[22] = static_cast<std::uint8_t>(port >> 8), p[23] = static_cast<std::uint8_t>(port);
  p[24] = static_cast<std::uint8_t>((8 + payload.size()) >> 8), p[25] = static_cast<std::uint8_t>(8 + payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  common::write_ipv4_header_checksum(std::span(p).first(20));
  return p;
}

HomeHostProcess::HomeHostProcess(bool on_home_network, bool late_resolver, std::size_t others_count)
    : HomeHostProcess(on_home_network, late_resolver, others_count, std::nullopt) {}

HomeHostProcess::HomeHostProcess(bool on_home_network, PairingScript account_link)
    : HomeHostProcess(on_home_network, false, 0, Unlinked{std::move(account_link)}) {}

HomeHostProcess::HomeHostProcess(bool on_home_network, bool late_resolver, std::size_t others_count,
                                 std::optional<Unlinked> unlinked) {
  std::vector<std::string> paired{phone.identity(), tablet.identity()};
  for (std::size_t i = 0; i < others_count; ++i) {
    others.push_back(std::make_unique<TestDevice>());
    paired.push_back(others.back()->identity());
  }
  auto made = HomeLan::create();
  if (!made) {
    skip = made.error();
    return;
  }
  lan = std::move(*made);
  host_side.emplace(lan->host_ns());
  if (!host_side->entered()) {
    skip = "cannot enter " + lan->host_ns();
    return;
  }
  relay_key = relay_lib::crypto::asymmetric::generate_signing_key().first;
  // The cheapest hello: the compiled-in one could outlast the host's readiness wait.
  side = std::make_shared<RelayHandshake>(relay_key, cheapest_client_handshake());
  setup = std::make_shared<RelaySetupSide>(std::vector{relay_key});
  // On one thread: what the road hands on goes to the devices' sinks, which never wait, and a
  // datagram through the rig costs no hand-off between the relay's threads (the benchmarks print
  // the rig's CPU beside the host's).
  relay = std::make_unique<TestRelay>(
      TestRelayOptions{.protocol = "vantorlink-session-v2", .setup = setup, .relay_keys = {relay_key}, .handshake = side,
                       .threads = 1});
  road = std::make_unique<RelayRoad>(*relay, side, setup, relay_key);
  auto identity = linked_home_host(dir.path(), paired, !unlinked);
  if (!identity) {
    skip = "cannot link the Home host: " + identity.error();
    return;
  }
  host_identity = *identity;
  const std::string report_target = "/api/hosts/1b4e28ba-2fa1-4d2e-883f-0016d3cca427/metadata?password_access=true";
  if (unlinked) {
    pairing_website = std::make_unique<PairingWebsite>(std::move(unlinked->script));
  } else {
    const std::string window_target = "/api/hosts/1b4e28ba-2fa1-4d2e-883f-0016d3cca427/device-pairing";
    reports->confirmed = paired;
    website = std::make_unique<WebsiteServer>([report_target, window_target, window = window,
                                               reports = reports](const WebsiteRequest& request) {
      if (request.method == "POST" && request.target == window_target) return window_answer(window->load(), request);
      const bool report = request.method == "POST" && request.target == report_target;
      std::function<void(const WebsiteRequest&)> on_report;
      {
        std::lock_guard lock(reports->mutex);
        on_report = reports->on_report;
      }
      if (report && on_report) on_report(request);
      std::vector<std::string> confirmed;
      {
        std::lock_guard lock(reports->mutex);
        confirmed = reports->confirmed;
      }
      WebsiteAnswer answer;
      answer.status = report ? 200 : 404;
      answer.body = host_policy(confirmed);
      return answer;
    });
  }
  const std::string website_origin = website ? website->origin() : pairing_website->origin();
  const auto roots = dir.path() / "website-roots.pem";
  write_private(roots, website ? website->certificate_pem() : pairing_website->certificate_pem());
  const auto seeds = dir.path() / "seeds.toml";
  write_private(seeds, "[[relay]]\naddress = \"127.0.0.1:" + std::to_string(relay->address().port) +
                           "\"\nname = \"test relay\"\nregion = \"loopback\"\n");
  const auto configuration = dir.path() / "relay-configuration.toml";
  write_private(configuration, std::string(cheapest_relay_configuration()));
  fs::create_directories(dir.path() / "programdata");
  // The host restricts its directories through the platform root's icacls.
  install_winshim_under(dir.path() / "programdata");
  environment = {"OSTREVANE_TEST_SEED_RELAYS=" + seeds.string(),
                 "OSTREVANE_TEST_RELAY_CONFIGURATION=" + configuration.string(),
                 "OSTREVANE_TEST_WEBSITE=" + website_origin, "OSTREVANE_TEST_WEBSITE_ROOTS=" + roots.string(),
                 "ProgramData=" + (dir.path() / "programdata").string()};
  if (on_home_network) {
    const auto sys_class_net = physical_home0(*lan, dir.path());
    if (sys_class_net.empty()) {
      skip = "cannot show home0 as a physical link";
      return;
    }
    environment.push_back("OSTREVANE_TEST_SYS_CLASS_NET=" + sys_class_net.string());
    // The run starts once its home resolver answers.
    if (!late_resolver && !start_resolver()) skip = "cannot start the home resolver";
  }
}

bool HomeHostProcess::pair(const std::string& identity, const std::string& name) {
  namespace registry = mesh_vpn::storage::device_registry;
  const auto path = dir.path() / "administration" / registry::kDevicesFile;
  auto read = registry::decode(path);
  if (!read || !*read) return false;
  auto devices = (*read)->devices;
  registry::RegisteredDevice paired;
  paired.pairing_id.fill(static_cast<std::uint8_t>(0x80 + 2 * devices.size()));
  paired.confirmation_request_id.fill(static_cast<std::uint8_t>(0x81 + 2 * devices.size()));
  paired.client_identity = identity;
  paired.display_name = name;
  paired.confirmed = true;
  devices.push_back(std::move(paired));
  if (!registry::encode(path, host_identity, devices, "Ostrevane device registry")) return false;
  std::lock_guard lock(reports->mutex);
  reports->confirmed.push_back(identity);
  return true;
}

bool HomeHostProcess::start_resolver() { return lan->start_dnsmasq({"/example.com/192.0.2.7"}); }

HomeHostProcess::~HomeHostProcess() = default;

std::string HomeHostProcess::log() const { return read_text(log_path()); }

std::string HomeHostProcess::launch() {
  host.emplace(host_executable(), std::vector<std::string>{"--config", config_path().string(), "run"},
               user_environment(dir.path(), environment));
  if (!host->wait_for_line("Ostrevane administration ready. Press Ctrl+C to stop.", 60s))
    return "the host did not get ready: " + host->output() + host->errors();
  return {};
}

std::string HomeHostProcess::start() {
  if (auto launched = launch(); !launched.empty()) return launched;
  if (!TestRelay::wait([&] { return logged("VPN identity ready identity=" + host_identity); }, 60s))
    return "the host did not join the relay: " + log();
  if (!TestRelay::wait([&] { return logged("Ostrevane host policy updated"); }, 60s))
    return "the host did not take the website's policy: " + log() + host->errors();
  return {};
}

common::Result<mesh_vpn::HomeControlMessage, std::string> HomeHostProcess::admit() { return admit(phone); }

common::Result<mesh_vpn::HomeControlMessage, std::string> HomeHostProcess::admit(TestDevice& device) {
  return admit(device, mesh_vpn::HomeAdmissionRequest{.attempt_id = *mesh_vpn::HomeAttemptId::draw()});
}

common::Result<mesh_vpn::HomeControlMessage, std::string> HomeHostProcess::admit(TestDevice& device,
                                                                                 mesh_vpn::HomeAdmissionRequest request,
                                                                                 bool fresh_session) {
  if (!fresh_session) device.attach(*road);
  if (!(fresh_session ? device.establish_anew_over(*road, host_identity) : device.establish_over(*road, host_identity))) {
    std::ostringstream why;
    why << "no session with the host; refused by the relay:";
    for (const auto& r : road->refusals()) why << " " << r;
    why << "; by the device:";
    for (const auto& r : device.refusals()) why << " " << r;
    return std::unexpected(why.str() + "\n" + log());
  }
  request.attempt_id = *mesh_vpn::HomeAttemptId::draw();
  auto encoded = mesh_vpn::wire::control::encode_home_request(request);
  if (!encoded) return std::unexpected(encoded.error().text());
  std::size_t next = device.received(0, 0ms).size();
  device.send(*side, host_identity, *encoded);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    auto payload = device.received_at(next, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!payload) break;
    ++next;
    if (auto answer = mesh_vpn::wire::control::decode_home_control(*payload)) return std::move(*answer);
  }
  return std::unexpected("no admission answer\n" + log());
}

}  // namespace support
