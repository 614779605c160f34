// `ostrevane-host run`, the real executable on the real administration port 127.0.0.1:58443.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <variant>

#include <boost/asio/ip/address_v6.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/version.h"
#include "mesh_vpn/wire/control.h"
#include "mesh_vpn/wire/vpn_batch.h"
#include "ostrevane_host/loopback_http.h"
#include "support/child_process.h"
#include "support/device_tunnel.h"
#include "support/home_host_process.h"
#include "support/home_lan.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "support/test_relay.h"

namespace ostrevane_host_port_run_mode_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrevane_host_test::http_get;
using ostrevane_host_test::port_free;

constexpr std::uint16_t kPort = 58443;
const std::string kBanner = "Ostrevane host starting · " + std::string(common::version::release());
const std::string kReady = "Ostrevane administration ready. Press Ctrl+C to stop.";
const std::string kPortOwned = "another program already uses the Ostrevane administration port 127.0.0.1:58443";

std::string shown_status();

support::ChildProcess run_mode(const fs::path& dir, std::vector<std::string> extra = {}) {
  return support::ChildProcess(support::host_executable(), {"--config", (dir / "ostrevane-host.toml").string(), "run"},
                               support::user_environment(dir, std::move(extra)));
}

TEST(RunMode, ServesTheAdministrationPortUntilCtrlCOrTermThenStopsCleanly) {
  for (int stop_signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
    support::TempDir dir;
    if (stop_signal == SIGINT) {  // passwordless local administration, to read the status below
      fs::create_directories(dir.path() / "administration");
      fs::permissions(dir.path() / "administration", fs::perms::owner_all);
      support::write_file(dir.path() / "administration" / "admin.toml", "port = 58443\nlocal_without_password = true\n");
      fs::permissions(dir.path() / "administration" / "admin.toml", fs::perms::owner_read | fs::perms::owner_write);
    }
    auto host = run_mode(dir.path());
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.wait_for_line(kReady, 60s)) << host.output() << host.errors();
    EXPECT_TRUE(host.output().starts_with(kBanner + "\n" + kReady + "\n")) << host.output();
    auto page = http_get(kPort);
    EXPECT_EQ(page.status, 200) << page.head;
    EXPECT_NE(page.body.find("<title>Your Home Host · Ostrevane</title>"), std::string::npos) << page.body;
    // A host without an account link still has its Home runtime: the page's status reads.
    if (stop_signal == SIGINT) {
      const auto shown = shown_status();
      EXPECT_FALSE(shown.starts_with("status ") || shown.starts_with("no ")) << shown;
    }

    host.signal(stop_signal);
    EXPECT_EQ(host.wait(30s), 0) << host.errors();
    // A new host has no home network here: its VPN run is refused, and then the stop is not
    // reported as a clean one; a signal that comes before the refusal stops the run cleanly.
    const auto output = host.output();
    EXPECT_TRUE(output == kBanner + "\n" + kReady + "\n" ||
                output == kBanner + "\n" + kReady + "\nOstrevane host stopped cleanly.\n")
        << output;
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

// A host without a home network runs no VPN: the run is refused with its configuration error
// before any relay is contacted, and the administration page goes on until the stop.
TEST(RunMode, AHostWithoutAHomeNetworkIsRefusedItsVpnRunBeforeAnyRelayContact) {
  support::TestRelay relay({.protocol = "vantorlink-session-v2"});
  support::TempDir dir;
  const auto seeds = dir.path() / "seeds.toml";
  support::write_file(seeds, "[[relay]]\naddress = \"127.0.0.1:" + std::to_string(relay.address().port) +
                                 "\"\nname = \"test relay\"\nregion = \"loopback\"\n");
  fs::permissions(seeds, fs::perms::owner_read | fs::perms::owner_write);
  auto host = run_mode(dir.path(), {"OSTREVANE_TEST_SEED_RELAYS=" + seeds.string()});
  ASSERT_TRUE(host.wait_for_line(kReady, 60s)) << host.output() << host.errors();

  const auto log_file = dir.path() / "logs" / "ostrevane-host.log";
  const std::string refusal =
      "configuration error: No home network was detected. Connect this computer to your home Wi-Fi or Ethernet, then "
      "start the host again.";
  ASSERT_TRUE(support::TestRelay::wait([&] { return support::read_text(log_file).find(refusal) != std::string::npos; }, 60s))
      << support::read_text(log_file);
  auto page = http_get(kPort);
  EXPECT_EQ(page.status, 200) << page.head;
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(30s), 0) << host.errors();
  EXPECT_TRUE(relay.connections().empty()) << "no relay contact";
  EXPECT_EQ(support::read_text(log_file).find("VPN identity ready"), std::string::npos) << "no engine started";
}

// A UDP socket in the LAN namespace on 192.168.77.20:`port`, with a receive limit of 20 s.
int lan_listener(const support::HomeLan& lan, std::uint16_t port) {
  support::InNamespace inside(lan.lan_ns());
  if (!inside.entered()) return -1;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(0xc0a84d14);  // 192.168.77.20
  timeval limit{.tv_sec = 20, .tv_usec = 0};
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// The message of the host's status as its administration page shows it, read as this computer's
// own visitor (passwordless local administration); a text saying why when it cannot be read.
std::string shown_status() {
  const auto session = http_get(kPort, "/api/local-session", "POST");
  const auto at = session.head.find("Set-Cookie: ");
  if (session.status != 204 || at == std::string::npos)
    return "no loopback session: " + std::to_string(session.status) + " " + session.head;
  const auto value = at + std::string_view("Set-Cookie: ").size();
  const std::string cookie = session.head.substr(value, session.head.find_first_of(";\r", value) - value);
  const auto status = http_get(kPort, "/api/status", "GET", 5s, "Cookie: " + cookie + "\r\n");
  if (status.status != 200) return "status " + std::to_string(status.status) + " " + status.head;
  auto document = nlohmann::json::parse(status.body, nullptr, false);
  if (document.is_discarded() || !document.contains("message") || !document["message"].is_string())
    return "no message in " + status.body;
  return document["message"].get<std::string>();
}

// The real host on its home network (a namespace with home0 at 192.168.77.1/24, the LAN behind
// it) asked for Home admission by a device paired with it: the host reports itself to the test
// website, whose answer confirms the device; the device, attached to the test relay the host
// joined, sets up its session with the host over the relay and asks for Home admission.
// When the host sees its saved home network (home0 a physical link), the device gets the first
// lease's addresses back over the relay; a datagram it then sends to a LAN address reaches that
// address through the device's own Home stack, and the LAN's answer comes back to the device. When
// the host no longer sees it (home0 only a veth), the run's preflight ends it before it joins the
// relay.
// A batch of three datagrams to the LAN's echo comes back whole and in order.
class RunModeHome : public testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(RunMode, RunModeHome, testing::Values(true, false), [](const auto& info) {
  return info.param ? std::string("OnItsSavedHomeNetwork") : std::string("OffItsSavedHomeNetwork");
});

TEST_P(RunModeHome, AdmitsItsPairedDeviceOverTheTestRelayOnceTheWebsiteConfirmsIt) {
  const bool on_home_network = GetParam();
  support::HomeHostProcess run(on_home_network);
  if (run.skip) GTEST_SKIP() << *run.skip;
  auto& lan = run.lan;
  // The owner administers this computer without a password, so the test reads the status the page shows.
  support::ChildProcess configure(support::host_executable(), {"--config", run.config_path().string(), "configure-admin", "--no-password"},
                                  support::user_environment(run.dir.path(), run.environment));
  ASSERT_EQ(configure.wait(30s), 0) << configure.errors();
  if (!on_home_network) {
    // The run's home network preflight finds the saved interface gone: the run ends before it
    // joins the relay, and the page says why.
    ASSERT_EQ(run.launch(), "");
    const std::string gone = "Home network needs review: the selected interface is absent or no longer eligible";
    EXPECT_TRUE(support::TestRelay::wait([&] { return shown_status().find(gone) != std::string::npos; }, 60s))
        << shown_status() << "\n" << run.log();
    EXPECT_FALSE(run.logged("VPN identity ready")) << run.log();
    EXPECT_TRUE(run.relay->connections().empty());
    run.host->signal(SIGTERM);
    EXPECT_EQ(run.host->wait(30s), 0) << run.host->errors();
    return;
  }
  ASSERT_EQ(run.start(), "");
  auto& host = *run.host;
  auto& phone = run.phone;
  const auto& side = run.side;
  const std::string& host_identity = run.host_identity;
  const auto log_file = run.log_path();
  auto logged = [&](std::string_view line) { return run.logged(line); };
  // The website also hears the account link's inbox calls: the report is the first metadata call.
  const auto requests = run.website->requests();
  const auto report = std::find_if(requests.begin(), requests.end(),
                                   [](const auto& r) { return r.target.find("/metadata") != std::string::npos; });
  ASSERT_NE(report, requests.end());
  EXPECT_NE(report->body.find(phone.identity()), std::string::npos) << "the paired device was reported";

  auto answer = run.admit();
  ASSERT_TRUE(answer) << answer.error();
  const auto stop_host = [&] {
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(30s), 0) << host.errors();
    EXPECT_EQ(host.output(), kBanner + "\n" + kReady + "\nOstrevane host stopped cleanly.\n");
    const std::string log = support::read_text(log_file);
    EXPECT_NE(log.find("VPN transport stopping"), std::string::npos) << log;
    EXPECT_EQ(log.find("VPN transport stopping"), log.rfind("VPN transport stopping")) << "one stop";
    EXPECT_TRUE(support::TestRelay::wait([&] {
      auto connections = run.relay->connections();
      return !connections.empty() && connections.back().closed.has_value();
    })) << "the host closed its relay connection";
  };
  ASSERT_TRUE(std::holds_alternative<mesh_vpn::HomeAdmissionAccepted>(*answer)) << support::read_text(log_file);
  const auto& grant = std::get<mesh_vpn::HomeAdmissionAccepted>(*answer);
  EXPECT_EQ(grant.tunnel_ipv4, (std::array<std::uint8_t, 4>{10, 77, 0, 2}));
  EXPECT_EQ(boost::asio::ip::address_v6(grant.tunnel_ipv6).to_string(), "fd77:a7c1:5e3b::2");
  EXPECT_TRUE(logged("Home device admitted")) << support::read_text(log_file);
  EXPECT_EQ(shown_status(), "VPN host running");

  const int listener = lan_listener(*lan, 9999);
  ASSERT_GE(listener, 0);
  // The device's packets go through a stack of its own, which never reaches the host's own
  // services by a home network address; the shared gateway stack would.
  const int host_service = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in service_address{};
  service_address.sin_family = AF_INET;
  service_address.sin_port = htons(9998);
  ASSERT_EQ(::bind(host_service, reinterpret_cast<sockaddr*>(&service_address), sizeof service_address), 0);
  const std::vector<std::vector<std::uint8_t>> packets{support::device_udp_packet({192, 168, 77, 1}, 9998, "to the host itself"),
                                                       support::device_udp_packet({192, 168, 77, 20}, 9999, "hello from the phone")};
  auto batch = mesh_vpn::wire::vpn_batch::encode(packets);
  ASSERT_TRUE(batch) << batch.error().text();
  phone.send(*side, host_identity, *batch);
  char received[64] = {};
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  const auto length =
      ::recvfrom(listener, received, sizeof received, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
  EXPECT_EQ(std::string(received, length > 0 ? static_cast<std::size_t>(length) : 0), "hello from the phone")
      << support::read_text(log_file);
  // The LAN's answer goes back the same way: into the gateway stack, out to the device over the
  // relay as a packet batch holding the datagram towards 10.77.0.2.
  const std::string reply = "hello from the LAN";
  if (length > 0) ::sendto(listener, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
  ::close(listener);
  auto arrived = phone.received(2, 20s);
  ASSERT_EQ(arrived.size(), 2u) << support::read_text(log_file);
  auto views = mesh_vpn::wire::vpn_batch::decode(arrived[1]);
  ASSERT_TRUE(views) << views.error().text();
  ASSERT_EQ(views->size(), 1u);
  const auto& back = (*views)[0];
  ASSERT_GE(back.size(), 28u + reply.size());
  EXPECT_EQ(std::vector<std::uint8_t>(back.begin() + 16, back.begin() + 20), (std::vector<std::uint8_t>{10, 77, 0, 2}));
  EXPECT_EQ(std::string(back.begin() + 28, back.end()), reply);
  char stray[64];
  EXPECT_LT(::recv(host_service, stray, sizeof stray, 0), 0) << "the host's own address was refused";
  ::close(host_service);

  // Three datagrams of one flow in one batch reach the LAN's echo at 192.168.77.2:7 and come back
  // to the device byte for byte, in the order they were sent, in however many batches.
  ASSERT_TRUE(lan->start_udp_echo());
  const std::vector<std::string> payloads{"first of three", "the second, a little longer", std::string(1200, 'x') + "3"};
  std::vector<std::vector<std::uint8_t>> flow;
  for (const auto& payload : payloads) flow.push_back(support::device_udp_packet({192, 168, 77, 2}, 7, payload));
  auto three = mesh_vpn::wire::vpn_batch::encode(flow);
  ASSERT_TRUE(three) << three.error().text();
  phone.send(*side, host_identity, *three);
  std::vector<std::string> echoed;
  for (std::size_t seen = arrived.size(); echoed.size() < payloads.size();) {
    auto batches = phone.received(seen + 1, 20s);
    if (batches.size() <= seen) break;
    for (; seen < batches.size(); ++seen) {
      auto packets = mesh_vpn::wire::vpn_batch::decode(batches[seen]);
      ASSERT_TRUE(packets) << packets.error().text();
      for (const auto& packet : *packets) {
        ASSERT_GE(packet.size(), 28u);
        EXPECT_EQ(std::vector<std::uint8_t>(packet.begin() + 12, packet.begin() + 24),
                  (std::vector<std::uint8_t>{192, 168, 77, 2, 10, 77, 0, 2, 0, 7, 40000 >> 8, 40000 & 0xff}))
            << "from the echo to the device's port";
        EXPECT_EQ((packet[2] << 8 | packet[3]), static_cast<int>(packet.size()));
        echoed.emplace_back(packet.begin() + 28, packet.end());
      }
    }
  }
  EXPECT_EQ(echoed, payloads) << support::read_text(log_file);

  stop_host();
}


// The real host whose home resolver starts late: the run waits for it (retrying), then runs; a
// stop while it waits ends the host cleanly with no engine started.
TEST(RunModeHomePreflight, WaitsForALateHomeResolverAndStopsCleanlyWhileWaiting) {
  for (bool stop_while_waiting : {false, true}) {
    SCOPED_TRACE(stop_while_waiting ? "stopped while waiting" : "resolver 3 s late");
    support::HomeHostProcess run(true, /*late_resolver=*/true);
    if (run.skip) GTEST_SKIP() << *run.skip;
    support::ChildProcess configure(support::host_executable(),
                                    {"--config", run.config_path().string(), "configure-admin", "--no-password"},
                                    support::user_environment(run.dir.path(), run.environment));
    ASSERT_EQ(configure.wait(30s), 0) << configure.errors();
    ASSERT_EQ(run.launch(), "");
    const auto launched = std::chrono::steady_clock::now();
    EXPECT_TRUE(support::TestRelay::wait(
        [&] { return shown_status() == "Waiting for the home DNS resolver; retrying automatically"; }, 60s))
        << shown_status() << "\n" << run.log();
    EXPECT_TRUE(run.logged("Home DNS resolver is not ready; startup will retry")) << run.log();
    if (stop_while_waiting) {
      run.host->signal(SIGTERM);
      EXPECT_EQ(run.host->wait(30s), 0) << run.host->errors();
      EXPECT_EQ(run.host->output(), kBanner + "\n" + kReady + "\nOstrevane host stopped cleanly.\n");
      EXPECT_FALSE(run.logged("VPN identity ready")) << "no engine: " << run.log();
      EXPECT_TRUE(run.relay->connections().empty());
      continue;
    }
    std::this_thread::sleep_until(launched + 3s);
    ASSERT_TRUE(run.start_resolver());
    EXPECT_TRUE(support::TestRelay::wait([&] { return shown_status() == "VPN host running"; }, 60s))
        << shown_status() << "\n" << run.log();
    EXPECT_TRUE(run.logged("Home DNS resolver answered its checks transport=UdpAndTcp")) << run.log();
    EXPECT_TRUE(run.logged("VPN identity ready")) << run.log();
    run.host->signal(SIGTERM);
    EXPECT_EQ(run.host->wait(30s), 0) << run.host->errors();
  }
}

// A paired device with a TCP/IP stack of its own (a namespace whose kernel's packets travel over
// the relay in packet batches) reaches a TCP echo in the home network through the real host:
// a mebibyte written while it is read back comes back byte for byte, both ways at once.
TEST(RunModeHomeTcp, ADeviceKernelsTcpConnectionReachesTheHomeNetworkAndComesBackWhole) {
  support::HomeHostProcess run(true);
  if (run.skip) GTEST_SKIP() << *run.skip;
  ASSERT_EQ(run.start(), "");
  auto answer = run.admit();
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(std::holds_alternative<mesh_vpn::HomeAdmissionAccepted>(*answer)) << run.log();
  support::ChildProcess echo("/usr/sbin/ip",
                             {"netns", "exec", run.lan->lan_ns(), "/usr/bin/socat",
                              "TCP-LISTEN:7007,bind=192.168.77.20,fork,reuseaddr", "EXEC:/bin/cat"},
                             support::child_environment({}));
  ASSERT_TRUE(echo.started());
  auto device = support::DeviceTunnel::create(run);
  ASSERT_TRUE(device) << device.error();
  const auto client = run.dir.path() / "echo_client.py";
  support::write_file(client, R"(import socket, sys, threading
data = bytes(range(256)) * 4096
for attempt in range(50):
    try:
        s = socket.create_connection(("192.168.77.20", 7007), timeout=5)
        break
    except OSError:
        import time
        time.sleep(0.2)
else:
    sys.exit(2)
s.settimeout(60)
got = bytearray()
def read():
    while len(got) < len(data):
        b = s.recv(65536)
        if not b:
            break
        got.extend(b)
reader = threading.Thread(target=read)
reader.start()
s.sendall(data)
reader.join(90)
sys.exit(0 if bytes(got) == data else 1)
)");
  EXPECT_EQ((*device)->run("timeout 120 python3 " + client.string()), 0)
      << "sent " << (*device)->counters().sent_packets.load() << " packets, took " << (*device)->counters().received_packets.load()
      << "\n" << run.log();
  EXPECT_GT((*device)->counters().received_packets.load(), 0u);
  EXPECT_EQ((*device)->counters().refused_batches.load(), 0u);
  device->reset();
  run.host->signal(SIGTERM);
  EXPECT_EQ(run.host->wait(30s), 0) << run.host->errors();
}

}  // namespace ostrevane_host_port_run_mode_test
