// The administrator's "Add device" with the real executable: `ostrevane-host run` as a linked Home
// host; POST /api/devices/pairing answers the invitation and its QR picture (read back by
// rsvg-convert and zbarimg), the website gets its window call, and a device that scans the
// invitation over the test relay gets its challenge. The invitation's text and secret reach
// neither the log nor the live stream.
#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "mesh_vpn/storage/device_registry.h"
#include "mesh_vpn/wire/vpn_batch.h"
#include "ostrevane_host/loopback_http.h"
#include "ostrevane_host_port/local_session.h"
#include "support/child_process.h"
#include "support/device_pairing_window.h"
#include "support/flatc_json.h"
#include "support/home_host_process.h"
#include "support/paths.h"
#include "support/websocket_client.h"

namespace device_pairing_start_test {

using namespace std::chrono_literals;
using ostrevane_host_port_test::local_session;
using ostrevane_host_test::http_get;
using Json = nlohmann::json;

constexpr std::uint16_t kPort = 58443;

std::string shell(const std::string& command) {
  auto out = support::run_command(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A passwordless host on its home network, started; none when this machine cannot run it.
std::optional<std::string> start_host(support::HomeHostProcess& run) {
  if (run.skip) return run.skip;
  support::ChildProcess configure(support::host_executable(),
                                  {"--config", run.config_path().string(), "configure-admin", "--no-password"},
                                  support::user_environment(run.dir.path(), run.environment));
  EXPECT_EQ(configure.wait(30s), 0) << configure.errors();
  EXPECT_EQ(run.start(), "");
  return std::nullopt;
}

TEST(DevicePairingStart, AddDeviceAnswersAnInvitationADeviceCanScanAndUse) {
  support::HomeHostProcess run(true);
  if (auto skip = start_host(run)) GTEST_SKIP() << *skip;
  const auto [cookie, csrf] = local_session();
  ASSERT_FALSE(csrf.empty()) << "no local administration session";
  support::WebSocketClient live;
  ASSERT_EQ(live.connect(kPort, {.cookie = cookie.substr(8, cookie.size() - 10), .origin = "http://127.0.0.1:58443"}), 101);
  std::string stream;
  if (auto first = live.next()) stream += *first;

  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const auto started = http_get(kPort, "/api/devices/pairing", "POST", 30s, cookie + "x-ostrevane-csrf: " + csrf + "\r\n");
  ASSERT_EQ(started.status, 200) << started.head << started.body << run.log();
  const auto document = Json::parse(started.body, nullptr, false);
  ASSERT_TRUE(document.is_object()) << started.body;
  const std::string text = document["invitation"];
  EXPECT_EQ(document["invitation_id"], document["pairing"]["invitation_id"]);
  EXPECT_EQ(document["pairing"]["state"], "inviting");
  EXPECT_LE(document["expires_in_millis"].get<std::uint64_t>(), 300000u);

  // The picture reads back as the text; the text is a pairing frame of kind 1 with 300 s.
  const auto svg = run.dir.path() / "invitation.svg";
  const auto png = run.dir.path() / "invitation.png";
  support::write_file(svg, document["qr_svg"].get<std::string>());
  ASSERT_EQ(shell(fmt::format("rsvg-convert -o '{}' '{}' && echo converted", png.string(), svg.string())), "converted");
  EXPECT_EQ(shell(fmt::format("zbarimg --raw -q '{}'", png.string())), text);
  auto frame = common::base64::decode(text, common::base64::kUrlSafeNoPad);
  ASSERT_TRUE(frame);
  ASSERT_GE(frame->size(), 8u);
  EXPECT_EQ(std::string(frame->begin() + 4, frame->begin() + 8), "VLPA");
  const auto decoded = Json::parse(support::flatc_json("pairing_frame.fbs", *frame));
  EXPECT_EQ(decoded["kind"], 1);
  EXPECT_EQ(decoded["remaining_millis"], 300000);
  EXPECT_EQ(decoded["host_identity"], run.host_identity);

  // The website's window call named the invitation and proposed now + 300 s.
  std::optional<support::WebsiteRequest> call;
  for (const auto& r : run.website->requests())
    if (r.target.ends_with("/device-pairing")) call = r;
  ASSERT_TRUE(call);
  EXPECT_EQ(call->token_problem, "");
  const auto body = Json::parse(call->body);
  EXPECT_EQ(body["operation_id"], document["invitation_id"]);
  EXPECT_GE(body["expires_at"].get<std::uint64_t>(), before + 300);
  EXPECT_LE(body["expires_at"].get<std::uint64_t>(), before + 302);
  EXPECT_EQ(support::token_claims(*call)["scope"], "home:device-pairing");

  // A device that scans it begins and gets the host's challenge.
  auto& device = run.phone.pairing();
  ASSERT_EQ(device.read_invitation(text), std::nullopt);
  EXPECT_EQ(common::hex::encode(device.invitation().invitation_id), document["invitation_id"]);
  run.phone.attach(*run.road);
  ASSERT_TRUE(run.phone.establish_over(*run.road, run.host_identity)) << run.log();
  run.phone.send(*run.side, run.host_identity, device.begin());
  bool challenged = false;
  for (std::size_t next = 0; !challenged;) {
    auto payload = run.phone.received_at(next++, 60s);
    if (!payload) break;
    challenged = device.take(*payload) == "challenge";
  }
  EXPECT_TRUE(challenged) << run.log();

  // The live stream showed this pairing without the invitation's text; the log holds neither it nor the secret.
  for (int i = 0; i < 40 && stream.find("\"comparing\"") == std::string::npos; ++i) {
    auto next = live.next();
    if (!next) break;
    stream += *next;
  }
  EXPECT_NE(stream.find(document["invitation_id"].get<std::string>()), std::string::npos) << stream;
  const std::string secret_hex = common::hex::encode(device.invitation().secret.bytes());
  const std::string secret_base64 = common::base64::encode(device.invitation().secret.bytes(), common::base64::kUrlSafeNoPad);
  for (const auto& haystack : {stream, run.log()}) {
    EXPECT_EQ(haystack.find(text), std::string::npos);
    EXPECT_EQ(haystack.find(secret_hex), std::string::npos);
    EXPECT_EQ(haystack.find(secret_base64), std::string::npos);
  }
}

// The device's next frames from the host until one reads as `label` (what PairingPeer::take
// gives); false when none comes within 60 s. `next` is the index of the next payload.
bool until(support::TestDevice& device, std::size_t& next, std::string_view label) {
  for (;;) {
    auto payload = device.received_at(next, 60s);
    if (!payload) return false;
    ++next;
    if (device.pairing().take(*payload) == label) return true;
  }
}

// Whether the host's registry on disk holds `identity`, and confirmed; none when it holds no such entry.
std::optional<bool> registered(const support::HomeHostProcess& run, const std::string& identity) {
  namespace registry = mesh_vpn::storage::device_registry;
  auto read = registry::decode(run.dir.path() / "administration" / registry::kDevicesFile);
  if (!read || !*read) return std::nullopt;
  for (const auto& device : (*read)->devices)
    if (device.client_identity == identity) return device.confirmed;
  return std::nullopt;
}

// The whole road of a new device: Add device, the QR scanned, both codes equal, the device's
// approval stored unconfirmed and reported, the website's confirmation, and the device admitted
// with the first lease, its packets passing to the home network and back.
TEST(DevicePairingStart, ANewDeviceThatScansAndApprovesIsConfirmedAndAdmitted) {
  support::TestDevice newcomer;  // never paired with the host; outlives the host's road
  // The website confirms the new device once a report lists it (not before: until then it is no
  // device of this host's) and notes what the host had stored by then.
  std::optional<bool> reported_entry;
  std::mutex reported_mutex;
  support::HomeHostProcess run(true);
  if (auto skip = start_host(run)) GTEST_SKIP() << *skip;
  const auto [cookie, csrf] = local_session();
  ASSERT_FALSE(csrf.empty());
  {
    std::lock_guard lock(run.reports->mutex);
    run.reports->on_report = [&](const support::WebsiteRequest& request) {
      if (request.body.find(newcomer.identity()) == std::string::npos) return;
      {
        std::lock_guard seen(reported_mutex);
        if (reported_entry) return;
        reported_entry = registered(run, newcomer.identity()).value_or(true);
      }
      std::lock_guard lock(run.reports->mutex);
      run.reports->confirmed.push_back(newcomer.identity());
    };
  }

  const auto started = http_get(kPort, "/api/devices/pairing", "POST", 30s, cookie + "x-ostrevane-csrf: " + csrf + "\r\n");
  ASSERT_EQ(started.status, 200) << started.body << run.log();
  const auto document = Json::parse(started.body, nullptr, false);
  const auto svg = run.dir.path() / "invitation.svg";
  const auto png = run.dir.path() / "invitation.png";
  support::write_file(svg, document["qr_svg"].get<std::string>());
  ASSERT_EQ(shell(fmt::format("rsvg-convert -o '{}' '{}' && echo converted", png.string(), svg.string())), "converted");
  const std::string scanned = shell(fmt::format("zbarimg --raw -q '{}'", png.string()));

  auto& device = newcomer.pairing();
  ASSERT_EQ(device.read_invitation(scanned), std::nullopt);
  newcomer.attach(*run.road);
  ASSERT_TRUE(newcomer.establish_over(*run.road, run.host_identity)) << run.log();
  std::size_t next = 0;
  newcomer.send(*run.side, run.host_identity, device.begin());
  ASSERT_TRUE(until(newcomer, next, "challenge")) << run.log();
  const auto comparing = http_get(kPort, "/api/devices/pairing", "GET", 10s, cookie);
  const auto view = Json::parse(comparing.body, nullptr, false);
  EXPECT_EQ(view["state"], "comparing") << comparing.body;
  EXPECT_EQ(view["verification_code"], device.code()) << "the host shows the device's code";
  EXPECT_FALSE(registered(run, newcomer.identity())) << "nothing stored before the approval";

  newcomer.send(*run.side, run.host_identity, device.approve());
  ASSERT_TRUE(until(newcomer, next, "paired")) << run.log();
  {
    std::lock_guard seen(reported_mutex);
    EXPECT_EQ(reported_entry, false) << "reported while stored unconfirmed";
  }
  EXPECT_EQ(registered(run, newcomer.identity()), true) << "confirmed on disk";
  const auto paired = http_get(kPort, "/api/devices/pairing", "GET", 10s, cookie);
  EXPECT_EQ(Json::parse(paired.body, nullptr, false)["state"], "paired") << paired.body;
  EXPECT_TRUE(run.logged("Home device enrollment confirmed and admitted")) << run.log();

  // The device is now in the host's access policy: its Home admission is granted, and a datagram
  // to the home network's echo comes back to it.
  auto answer = run.admit(newcomer);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(std::holds_alternative<mesh_vpn::HomeAdmissionAccepted>(*answer)) << run.log();
  EXPECT_EQ(std::get<mesh_vpn::HomeAdmissionAccepted>(*answer).tunnel_ipv4, (std::array<std::uint8_t, 4>{10, 77, 0, 2}));
  ASSERT_TRUE(run.lan->start_udp_echo());
  auto batch = mesh_vpn::wire::vpn_batch::encode(
      std::vector<std::vector<std::uint8_t>>{support::device_udp_packet({192, 168, 77, 2}, 7, "hello from the new device")});
  ASSERT_TRUE(batch);
  const std::size_t before_echo = newcomer.received(0, 0ms).size();
  newcomer.send(*run.side, run.host_identity, *batch);
  bool echoed = false;
  for (std::size_t at = before_echo; !echoed;) {
    auto payload = newcomer.received_at(at++, 20s);
    if (!payload) break;
    auto packets = mesh_vpn::wire::vpn_batch::decode(*payload);
    if (!packets) continue;
    for (const auto& packet : *packets)
      echoed = echoed || (packet.size() >= 28 && std::string(packet.begin() + 28, packet.end()) == "hello from the new device");
  }
  EXPECT_TRUE(echoed) << run.log();
  {
    std::lock_guard lock(run.reports->mutex);
    run.reports->on_report = nullptr;
  }
}

// Relays still without the device list: the start is refused, its invitation failed with byte 5.
TEST(DevicePairingStart, RelaysStillPendingRefuseTheStartAndFailTheInvitation) {
  support::HomeHostProcess run(true);
  run.window->store(support::Window::PendingRelays);
  if (auto skip = start_host(run)) GTEST_SKIP() << *skip;
  const auto [cookie, csrf] = local_session();
  ASSERT_FALSE(csrf.empty());
  const auto started = http_get(kPort, "/api/devices/pairing", "POST", 30s, cookie + "x-ostrevane-csrf: " + csrf + "\r\n");
  EXPECT_EQ(started.status, 503) << started.body;
  EXPECT_EQ(Json::parse(started.body, nullptr, false)["error"], "pairing_unavailable");
  const auto view = http_get(kPort, "/api/devices/pairing", "GET", 10s, cookie);
  ASSERT_EQ(view.status, 200);
  const auto pairing = Json::parse(view.body, nullptr, false);
  EXPECT_EQ(pairing["state"], "failed");
  EXPECT_EQ(pairing["failure"], "registration_unavailable");
  EXPECT_TRUE(run.logged("Ostrevane device pairing preparation failed")) << run.log();
  EXPECT_TRUE(run.logged("device pairing window unavailable")) << run.log();
}

}  // namespace device_pairing_start_test
