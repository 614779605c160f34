// Presence probes answered by the host: whose probe is answered, and at most one answer every
// 500 ms per device, on a hand-moved clock. The answers go to a real UDP listener on loopback,
// whose network the Home policy approves.
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/unique_fd.h"
#include "mesh_vpn/service/host_loop.h"
#include "mesh_vpn_runtime/admission/admission_fixture.h"

namespace mesh_vpn::service {
namespace presence_test {

using namespace std::chrono_literals;
using admission::testing::bytes16;

// A UDP socket on 127.0.0.1 with an ephemeral port. A datagram sent over loopback is queued
// before the send returns, so what arrived can be read without waiting.
struct Listener {
  // Opened by the member initializer, so the socket exists before the constructor body binds it.
  common::UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  Listener() {
    // The zeroed address leaves sin_port at 0, so bind picks a free port; getsockname then reads
    // it back in network byte order, which ntohs turns into the host-order value that probes
    // carry.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    socklen_t length = sizeof at;
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &length), 0);
    port = ntohs(at.sin_port);
  }
  // Every datagram queued now.
  std::vector<std::vector<std::uint8_t>> arrived() {
    std::vector<std::vector<std::uint8_t>> all;
    for (;;) {
      // Much larger than the 16-byte nonce, so a longer answer would show up with its real length
      // instead of being cut to a matching one.
      std::vector<std::uint8_t> buffer(2048);
      const auto n = ::recv(fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      // With MSG_DONTWAIT an empty queue gives -1 and ends the loop. An empty datagram gives 0 and
      // is still kept, so it counts as an arrival.
      if (n < 0) return all;
      buffer.resize(static_cast<std::size_t>(n));
      all.push_back(std::move(buffer));
    }
  }
};

struct Presence : ::testing::Test, admission::testing::AdmissionFixture {
  std::shared_ptr<common::log::CaptureSink> sink = std::make_shared<common::log::CaptureSink>();
  Listener listener;
  Presence() {
    common::log::install(*common::log::Filter::parse("info"), {sink});
    // Set before make_state(), since every answered probe here depends on the loopback network
    // being approved.
    config.home_host->approved_networks = {admission::testing::net("127.0.0.0/8")};
    make_state();
  }
  // Replaces the installed sink even after a failed assertion, so later tests do not log into this
  // one.
  ~Presence() override { common::log::install(*common::log::Filter::parse("off"), {}); }
  // Only the session and address vary; nonce and port stay the same, so a refusal can be traced to
  // the one value a test changed.
  HomePresenceProbe probe(std::uint8_t session, std::array<std::uint8_t, 4> address = {127, 0, 0, 1}) const {
    return HomePresenceProbe{.session_id = *HomeSessionId::create(bytes16(session)),
                             .nonce = *HomePresenceNonce::create(bytes16(0x4e)),
                             .address = address,
                             .port = listener.port};
  }
  // Folds success and refusal into one string, so a failed comparison prints the reason. The
  // sender is always "device".
  std::string answered(const HomePresenceProbe& p) {
    auto result = run(answer_presence_probe(*state, "device", p));
    return result ? "answered" : result.error().text();
  }
  // Counts over the whole test, not since the last call. An empty error accepts records with or
  // without an error field; otherwise the field must be present and equal.
  std::size_t logged(std::string_view message, std::string_view error) const {
    std::size_t n = 0;
    for (auto& r : sink->records())
      if (r.message == message && r.target == "mesh_vpn::service::home" && r.level == common::log::Level::Info &&
          (error.empty() || (r.field("error") && *r.field("error") == error)))
        ++n;
    return n;
  }
};

TEST_F(Presence, TheNonceGoesToAListenerInAnApprovedNetworkAtMostEveryHalfSecond) {
  index(lease("device", 9, true, 0x51));
  const std::string rate = "security validation failed: Home presence probe rate exceeded";

  ASSERT_EQ(answered(probe(0x51)), "answered");
  auto first = listener.arrived();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], std::vector<std::uint8_t>(16, 0x4e)) << "exactly the 16 nonce bytes";
  EXPECT_EQ(logged("Home presence probe answered", ""), 1u);

  // One millisecond short of the limit. Had this refusal restarted the interval, the probe 1 ms
  // later would be refused too.
  clock->advance(499ms);
  EXPECT_EQ(answered(probe(0x51)), rate);
  EXPECT_TRUE(listener.arrived().empty()) << "499 ms later: nothing sent";
  EXPECT_EQ(logged("Home presence probe refused", rate), 1u);

  // The refused probe did not move the stored instant: 500 ms after the first is answered.
  clock->advance(1ms);
  ASSERT_EQ(answered(probe(0x51)), "answered");
  // arrived() drained the earlier datagrams, so the single entry here is the second answer alone.
  auto second = listener.arrived();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], std::vector<std::uint8_t>(16, 0x4e));
}

TEST_F(Presence, OnlyTheCurrentSessionOfAHomeLeaseUnderTheCurrentPolicyIsAnswered) {
  index(lease("device", 9, true, 0x51));
  index(lease("classic-client", 10, false));
  const std::string not_authorized = "security validation failed: Home presence is not authorized";
  // No probe in this test is ever answered, so the rate limit cannot be what refuses any of them.
  EXPECT_EQ(answered(probe(0x52)), not_authorized) << "an earlier session's id";
  EXPECT_EQ(answered(probe(0x51, {192, 0, 2, 77})), not_authorized) << "outside the approved networks";
  auto classic = run(answer_presence_probe(*state, "classic-client", probe(0x51)));
  ASSERT_FALSE(classic);
  EXPECT_EQ(classic.error().text(), not_authorized) << "a classic lease is never answered";
  auto unknown = run(answer_presence_probe(*state, "nobody", probe(0x51)));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), not_authorized);
  {
    // The block ends the write guard before the next probe has to consult the policy. The lease
    // stays as it was admitted; only the policy's generation moves.
    auto policy = state->home_policy.try_write();
    (**policy)->generation = 2;
  }
  // The session and address are those that get answered in the test above, which leaves the
  // generation as the only cause.
  EXPECT_EQ(answered(probe(0x51)), not_authorized) << "the policy moved to a new generation";
  EXPECT_TRUE(listener.arrived().empty());
  // Five refusals: the wrong session, the unapproved address, the classic lease, the unknown
  // sender and the changed generation.
  EXPECT_EQ(logged("Home presence probe refused", not_authorized), 5u);
}

TEST_F(Presence, AProbeFromAnIdleLeaseRetiresItAndIsRefused) {
  index(lease("device", 9, true, 0x51));
  // Exactly 60 s without activity already counts as idle; the probe itself does not revive the
  // lease.
  clock->advance(60s);
  EXPECT_EQ(answered(probe(0x51)), "security validation failed: Home presence is not authorized");
  EXPECT_TRUE(listener.arrived().empty());
  // The refusal alone would not prove retirement, so the lease table is checked for the entry's
  // removal as well.
  EXPECT_FALSE(state->leases.try_read().value()->by_identity.contains("device"));
}

}  // namespace presence_test
}  // namespace mesh_vpn::service
