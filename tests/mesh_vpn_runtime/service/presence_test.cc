// Presence probes answered by the host: whose probe is answered, and at most one answer every
// 500 ms per device, on a hand-moved clock.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"
#include "mesh_vpn/service/host_loop.h"
#include "mesh_vpn_runtime/admission/admission_fixture.h"

namespace mesh_vpn::service {
namespace presence_test {

using namespace std::chrono_literals;
using admission::testing::bytes16;

struct Presence : ::testing::Test, admission::testing::AdmissionFixture {
  std::shared_ptr<common::log::CaptureSink> sink = std::make_shared<common::log::CaptureSink>();
  Presence() {
    common::log::install(*common::log::Filter::parse("info"), {sink});
    // Documentation addresses (TEST-NET-1): an answer there reaches nobody.
    config.home_host->approved_networks = {admission::testing::net("192.0.2.0/24")};
    make_state();
  }
  ~Presence() override { common::log::install(*common::log::Filter::parse("off"), {}); }
  static HomePresenceProbe probe(std::uint8_t session, std::array<std::uint8_t, 4> address) {
    return HomePresenceProbe{.session_id = *HomeSessionId::create(bytes16(session)),
                             .nonce = *HomePresenceNonce::create(bytes16(0x4e)),
                             .address = address,
                             .port = 9};
  }
  std::string answered(const HomePresenceProbe& p) {
    auto result = run(answer_presence_probe(*state, "device", p));
    if (result) return "answered";
    if (result.error().kind() == VpnError::Kind::Io) return "send failed";  // a network without a route still counts
    return result.error().text();
  }
};

TEST_F(Presence, OnlyTheCurrentSessionInAnApprovedNetworkIsAnsweredAtMostEveryHalfSecond) {
  auto lease = this->lease("device", 9, true, 0x51);
  index(lease);
  const std::string not_authorized = "security validation failed: Home presence is not authorized";
  EXPECT_EQ(answered(probe(0x52, {192, 0, 2, 77})), not_authorized) << "an earlier session's id";
  EXPECT_EQ(answered(probe(0x51, {10, 1, 2, 3})), not_authorized) << "outside the approved networks";

  const auto first = answered(probe(0x51, {192, 0, 2, 77}));
  EXPECT_TRUE(first == "answered" || first == "send failed") << first;
  clock->advance(499ms);
  EXPECT_EQ(answered(probe(0x51, {192, 0, 2, 77})), "security validation failed: Home presence probe rate exceeded");
  bool refused_logged = false;
  for (auto& r : sink->records())
    if (r.message == "Home presence probe refused" && r.field("error") &&
        *r.field("error") == "security validation failed: Home presence probe rate exceeded")
      refused_logged = true;
  EXPECT_TRUE(refused_logged);
  clock->advance(1ms);
  const auto second = answered(probe(0x51, {192, 0, 2, 77}));
  EXPECT_TRUE(second == "answered" || second == "send failed") << "500 ms after the first: " << second;

  {
    auto policy = state->home_policy.try_write();
    (**policy)->generation = 2;
  }
  clock->advance(1s);
  EXPECT_EQ(answered(probe(0x51, {192, 0, 2, 77})), not_authorized) << "the policy moved to a new generation";
}

}  // namespace presence_test
}  // namespace mesh_vpn::service
