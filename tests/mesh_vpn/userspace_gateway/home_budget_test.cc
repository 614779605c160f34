#include "mesh_vpn/userspace_gateway/home_budget.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace mesh_vpn::userspace_gateway::home_budget {
namespace userspace_gateway_home_budget_test {

TEST(HomeRules, DeviceShare) {
  auto three = HomeBudget::device_share(3);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().text(), "service state error: Home forwarding capacity calculation overflow");
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{4, 1}, {7, 1}, {511, 127}, {512, 128}, {4000, 128}};
  for (auto [pool, share] : cases) EXPECT_EQ(HomeBudget::device_share(pool).value(), share) << pool;
}

TEST(HomeRules, ShareExhaustedErrorsAreStateErrorsWithTheirTexts) {
  const std::pair<VpnError, const char*> cases[] = {
      {HomeBudget::udp_flow_share_exhausted(), "Home device UDP flow share is exhausted"},
      {HomeBudget::dns_query_share_exhausted(), "Home device DNS query share is exhausted"},
      {HomeBudget::dns_observer_share_exhausted(), "Home device DNS observer share is exhausted"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.kind(), VpnError::Kind::State);
    EXPECT_EQ(error.detail(), text);
    EXPECT_EQ(error.text(), std::string("service state error: ") + text);
  }
}

}  // namespace userspace_gateway_home_budget_test
}  // namespace mesh_vpn::userspace_gateway::home_budget
