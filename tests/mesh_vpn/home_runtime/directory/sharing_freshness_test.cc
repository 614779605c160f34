/*
 * Checks which members' states fresh_sharing_states returns: those with a lease, a sharing state
 * and activity less than 60 seconds old, in member order.
 */
#include "mesh_vpn/home_runtime/directory/sharing_freshness.h"

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace mesh_vpn::home_runtime::directory {
namespace mesh_vpn_sharing_freshness_test {

struct Lease {
  std::optional<std::uint64_t> last_activity_ms;
  std::optional<std::string> sharing;  // stands for the lease's sharing state
};

TEST(FreshSharingStates, RecentMembersWithFileSharingInMemberOrder) {
  const std::uint64_t now = 1'000'000;
  // At 59,999 ms a is recent, at 60,000 ms b no longer is. c lies 5,000 ms in the future and still
  // counts, so an unsigned now minus activity must not be left to wrap. f has no lease.
  std::map<std::string, Lease> leases{
      {"a", {now - 59'999, "a-shares"}}, {"b", {now - 60'000, "b-shares"}}, {"c", {now + 5'000, "c-shares"}},
      {"d", {std::nullopt, "d-shares"}}, {"e", {now, std::nullopt}},
  };
  std::set<std::string> members{"a", "b", "c", "d", "e", "f"};
  auto states = fresh_sharing_states(members, leases, now, &Lease::last_activity_ms, &Lease::sharing);
  EXPECT_EQ(states, (std::vector<std::string>{"a-shares", "c-shares"}));
  EXPECT_TRUE(fresh_sharing_states(std::set<std::string>{}, leases, now, &Lease::last_activity_ms, &Lease::sharing).empty());
}

}  // namespace mesh_vpn_sharing_freshness_test
}  // namespace mesh_vpn::home_runtime::directory
