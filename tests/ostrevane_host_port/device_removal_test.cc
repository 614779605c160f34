// The real host with two paired devices admitted over the test relay: the administration removes
// one, and only that device's Home session ends.
#include <array>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/internet_checksum.h"
#include "mesh_vpn/wire/control.h"
#include "mesh_vpn/wire/vpn_batch.h"
#include "ostrevane_host/loopback_http.h"
#include "ostrevane_host_port/local_session.h"
#include "support/child_process.h"
#include "support/home_host_process.h"
#include "support/paths.h"

namespace device_removal_test {

using namespace std::chrono_literals;
using ostrevane_host_test::http_get;
using ostrevane_host_port_test::local_session;
using Json = nlohmann::json;

// Port of the host's local administration, where the removal request is posted.
constexpr std::uint16_t kPort = 58443;

// One datagram from `from` (the device's granted tunnel address) to the LAN's echo at
// 192.168.77.2:7, in a packet batch of its own.
std::vector<std::uint8_t> to_echo(std::array<std::uint8_t, 4> from, const std::string& payload) {
  // Bytes 12 to 15 of an IPv4 header hold the source address, so writing `from` there makes the
  // packet come from the device's own tunnel address. The header checksum covers those bytes and
  // has to be computed again, with its own field (bytes 10 and 11) zeroed first because the sum
  // runs over it too.
  auto packet = support::device_udp_packet({192, 168, 77, 2}, 7, payload);
  std::copy(from.begin(), from.end(), packet.begin() + 12);
  packet[10] = packet[11] = 0;
  common::write_ipv4_header_checksum(std::span(packet).first(20));
  const std::vector<std::vector<std::uint8_t>> packets{std::move(packet)};
  auto batch = mesh_vpn::wire::vpn_batch::encode(packets);
  // A failed encoding yields an empty batch, not a test failure here; it shows up later as a
  // missing echo.
  return batch ? std::move(*batch) : std::vector<std::uint8_t>{};
}

// The payloads of the datagrams that came back to `device` after its first `seen` batches, within
// `limit`.
std::vector<std::string> echoed(const support::TestDevice& device, std::size_t seen, std::chrono::milliseconds limit) {
  std::vector<std::string> payloads;
  // The list starts with the batches already seen, and `seen` counts down past them: with `seen`
  // at 2 and three batches, the first two are skipped and the third is decoded. The call is
  // evaluated once, so the countdown does not change how many batches were asked for.
  for (const auto& batch : device.received(seen + 1, limit)) {
    if (seen > 0) {
      --seen;
      continue;
    }
    auto packets = mesh_vpn::wire::vpn_batch::decode(batch);
    if (!packets) continue;
    // 28 is a 20-byte IPv4 header without options plus the 8-byte UDP header; a packet of exactly
    // 28 bytes gives an empty payload, a shorter one is ignored.
    for (const auto& packet : *packets)
      if (packet.size() >= 28) payloads.emplace_back(packet.begin() + 28, packet.end());
  }
  return payloads;
}

TEST(DeviceRemoval, RemovingOneOfTwoAdmittedDevicesEndsOnlyItsSession) {
  support::HomeHostProcess run(true);
  if (run.skip) GTEST_SKIP() << *run.skip;
  // Runs to its end before the host starts, on the same configuration file; the removal below goes
  // through an administration session.
  support::ChildProcess configure(support::host_executable(),
                                  {"--config", run.config_path().string(), "configure-admin", "--no-password"},
                                  support::user_environment(run.dir.path(), run.environment));
  ASSERT_EQ(configure.wait(30s), 0) << configure.errors();
  ASSERT_EQ(run.start(), "");
  std::array<std::uint8_t, 4> phone_address{}, tablet_address{};
  // The pairs hold pointers, so each granted address lands in the variable outside the loop.
  for (auto [device, address] : {std::pair{&run.phone, &phone_address}, std::pair{&run.tablet, &tablet_address}}) {
    auto answer = run.admit(*device);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(std::holds_alternative<mesh_vpn::HomeAdmissionAccepted>(*answer)) << run.log();
    *address = std::get<mesh_vpn::HomeAdmissionAccepted>(*answer).tunnel_ipv4;
  }
  ASSERT_NE(phone_address, tablet_address);
  ASSERT_TRUE(run.lan->start_udp_echo());
  auto round_trip = [&](support::TestDevice& device, std::array<std::uint8_t, 4> from, const std::string& payload,
                        std::chrono::milliseconds limit) {
    // Counted before sending; counted afterwards, a quick echo could pass for an old batch and be
    // skipped.
    const auto seen = device.received(0, 0ms).size();
    device.send(*run.side, run.host_identity, to_echo(from, payload));
    return echoed(device, seen, limit);
  };
  EXPECT_EQ(round_trip(run.phone, phone_address, "phone, admitted", 20s), std::vector<std::string>{"phone, admitted"});
  EXPECT_EQ(round_trip(run.tablet, tablet_address, "tablet, admitted", 20s), std::vector<std::string>{"tablet, admitted"});

  const auto [cookie, csrf] = local_session();
  ASSERT_FALSE(csrf.empty()) << "no local administration session";
  // `cookie` is put directly before the next header name, so it must be a complete header line
  // with its own line ending.
  const auto removed = http_get(kPort, "/api/devices/" + run.phone.identity() + "/remove", "POST", 20s,
                                cookie + "x-ostrevane-csrf: " + csrf + "\r\n");
  ASSERT_EQ(removed.status, 200) << removed.head << removed.body;
  // With exceptions off, a malformed body gives a discarded value, which has to be ruled out
  // before indexing.
  const auto list = Json::parse(removed.body, nullptr, false);
  ASSERT_FALSE(list.is_discarded()) << removed.body;
  ASSERT_EQ(list["devices"].size(), 1u) << removed.body;
  EXPECT_EQ(list["devices"][0]["identity"], run.tablet.identity());
  EXPECT_TRUE(run.logged("Home device removed in the host administration")) << run.log();

  // The phone's datagram goes first; once the tablet's has come back, the phone's would have too.
  const auto phone_seen = run.phone.received(0, 0ms).size();
  // Sent without `round_trip`, which would look for the reply before the tablet's datagram had
  // gone out.
  run.phone.send(*run.side, run.host_identity, to_echo(phone_address, "phone, removed"));
  EXPECT_EQ(round_trip(run.tablet, tablet_address, "tablet, still admitted", 20s),
            std::vector<std::string>{"tablet, still admitted"});
  EXPECT_TRUE(echoed(run.phone, phone_seen, 2s).empty()) << "the removed device's session ended";
}

}  // namespace device_removal_test
