/*
 * Pins small value rules the mesh VPN home code relies on: per-device capacity shares, DNS
 * question key equality, pruning by membership and the wording of relay failures.
 */
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "mesh_vpn/directory.h"
#include "mesh_vpn/home_budget.h"
#include "mesh_vpn/home_dns.h"
#include "mesh_vpn/mesh/relay_diagnostics.h"

namespace mesh_vpn {
namespace {

// The share is a quarter of the pool, rounded down and capped at 128: 511 gives 127, 512 gives 128
// and 4000 still 128. A pool of 3 would round to zero and yields an error instead.
TEST(HomeRules, DeviceShare) {
  auto three = HomeBudget::device_share(3);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().to_string(), "service state error: Home forwarding capacity calculation overflow");
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{4, 1}, {7, 1}, {511, 127}, {512, 128}, {4000, 128}};
  for (auto [pool, share] : cases) EXPECT_EQ(HomeBudget::device_share(pool).value(), share) << pool;
}

TEST(HomeRules, DnsFrameErrorAndQuestionKeys) {
  EXPECT_EQ(home_dns::tcp_frame_error().to_string(),
            "VPN protocol error: Home DNS TCP frame is incomplete or has an invalid length");
  home_dns::DnsQuestionKey a{.digest = {1, 2}, .id = 7, .opcode_bits = 0};
  auto b = a;
  EXPECT_EQ(a, b);
  b.id = 8;
  EXPECT_NE(a, b);
  // Restores the id, so the next inequality rests on opcode_bits alone.
  b = a;
  b.opcode_bits = 0x0800;
  EXPECT_NE(a, b);
}

TEST(HomeRules, PruneMembersKeepsOnlyCurrentMembers) {
  std::map<std::string, int> records{{"a", 1}, {"b", 2}, {"c", 3}};
  // "z" has no record and none is created for it.
  directory::prune_members(records, std::set<std::string>{"b", "z"});
  EXPECT_EQ(records, (std::map<std::string, int>{{"b", 2}}));
  directory::prune_members(records, std::set<std::string>{});
  EXPECT_TRUE(records.empty());
}

TEST(HomeRules, RelayReadinessSummary) {
  mesh::RelayDiagnostics d;
  EXPECT_EQ(d.summary(), "relay attempts produced no diagnostic");
  d.record("relay-b", "refused");
  EXPECT_EQ(d.summary(), "relay-b (refused)");
  d.record("relay-a", "timed out");
  d.record("Relay-c", "closed");
  d.record("relay-b", "handshake failed");
  // Names sort by byte value, so capital "R" precedes lowercase "r", and relay-b's later reason
  // has replaced "refused".
  EXPECT_EQ(d.summary(), "Relay-c (closed), relay-a (timed out), relay-b (handshake failed)");
}

}  // namespace
}  // namespace mesh_vpn
