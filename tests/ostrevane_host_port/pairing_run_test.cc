// A device pairing with the real executable: `ostrevane-host run` as a linked Home host, an
// invitation started by the test build's hook, the device over the test relay on its secure
// session.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "mesh_vpn/pairing/frame.h"
#include "support/home_host_process.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "support/test_relay.h"

namespace ostrevane_host_port_pairing_run_test {

using namespace std::chrono_literals;
namespace pairing = mesh_vpn::pairing;

std::size_t occurrences(const std::string& text, std::string_view line) {
  std::size_t n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
  return n;
}

// The device's next frames from the host until one of them is `label` (what PairingPeer::take
// reads); none when it does not come within 60 s. `next` is the index of the next payload.
std::optional<std::string> until(support::HomeHostProcess& run, std::size_t& next, std::string_view label) {
  for (;;) {
    auto payload = run.phone.received_at(next, 60s);
    if (!payload) return std::nullopt;
    ++next;
    auto read = run.phone.pairing().take(*payload);
    if (read == label) return read;
  }
}

// The device reads the invitation text and begins: its code is the one the host shows, a repeated
// begin is the same comparison, and on a new secure session it continues with its old relay peer
// session dropped.
TEST(PairingRun, ADeviceComparesTheHostsCodeAndContinuesOnANewSession) {
  support::HomeHostProcess run(true);
  if (run.skip) GTEST_SKIP() << *run.skip;
  const auto invitation_file = run.dir.path() / "invitation.txt";
  run.environment.push_back("OSTREVANE_TEST_PAIRING_INVITATION=" + invitation_file.string());
  ASSERT_EQ(run.start(), "");
  ASSERT_TRUE(support::TestRelay::wait([&] { return std::filesystem::exists(invitation_file); }, 60s)) << run.log();
  const std::string text = support::read_text(invitation_file);
  EXPECT_EQ(run.log().find(text), std::string::npos) << "the invitation text is never logged";

  auto& device = run.phone.pairing();
  ASSERT_EQ(device.read_invitation(text), std::nullopt);
  EXPECT_EQ(device.invitation().host_identity, run.host_identity);
  run.phone.attach(*run.road);
  ASSERT_TRUE(run.phone.establish_over(*run.road, run.host_identity)) << run.log();

  std::size_t next = 0;
  run.phone.send(*run.side, run.host_identity, device.begin());
  ASSERT_TRUE(until(run, next, "challenge")) << run.log();
  const auto first = device.challenge();
  const std::string code = device.code();
  ASSERT_EQ(code.size(), 8u);
  // The host pushes the comparison it now shows: the same code.
  ASSERT_TRUE(until(run, next, "comparing")) << run.log();
  const auto& shown = std::get<pairing::StatusComparing>(*device.last());
  EXPECT_EQ(shown.code, code);
  EXPECT_EQ(shown.pair_id, first.pair_id);
  EXPECT_EQ(shown.client_identity, run.phone.identity());

  run.phone.send(*run.side, run.host_identity, device.begin());
  ASSERT_TRUE(until(run, next, "challenge")) << run.log();
  EXPECT_EQ(device.challenge().pair_id, first.pair_id);
  EXPECT_EQ(device.challenge().host_nonce, first.host_nonce);
  EXPECT_EQ(device.challenge().digest, first.digest);

  // A new secure session of the device's: the host answers over a peer session set up anew.
  const auto controls_to_phone = [&] {
    const auto all = run.road->controls();
    return std::count(all.begin(), all.end(), run.phone.identity());
  };
  ASSERT_TRUE(run.phone.establish_anew_over(*run.road, run.host_identity)) << run.log();
  const auto controls_after_setup = controls_to_phone();
  run.phone.send(*run.side, run.host_identity, device.begin());
  ASSERT_TRUE(until(run, next, "challenge")) << run.log();
  EXPECT_EQ(device.challenge().pair_id, first.pair_id);
  EXPECT_EQ(device.code(), code);
  ASSERT_TRUE(support::TestRelay::wait(
      [&] { return run.logged("Home pairing device continued on a new secure session"); }, 20s))
      << run.log();
  EXPECT_GT(controls_to_phone(), controls_after_setup) << "the host set up its peer session anew";

  const auto log = run.log();
  EXPECT_EQ(occurrences(log, "Home pairing comparison started"), 1u) << "the revision rose once";
  EXPECT_EQ(occurrences(log, "Home pairing code created"), 1u);
}

}  // namespace ostrevane_host_port_pairing_run_test
