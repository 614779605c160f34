/*
 * Pins down two small rules: which fields make two question keys differ, and which combinations of
 * observation fields are accepted. The refused observations are copies of one accepted value, each
 * changed to break one rule, so a wrong verdict points to that rule.
 */
#include "mesh_vpn/userspace_gateway/home_dns.h"

#include <gtest/gtest.h>

namespace mesh_vpn::userspace_gateway::home_dns {
namespace userspace_gateway_home_dns_test {

TEST(HomeRules, DnsFrameErrorAndQuestionKeys) {
  EXPECT_EQ(home_dns::tcp_frame_error().text(),
            "VPN protocol error: Home DNS TCP frame is incomplete or has an invalid length");
  home_dns::DnsQuestionKey a{.digest = {1, 2}, .id = 7, .opcode_bits = 0};
  auto b = a;
  EXPECT_EQ(a, b);
  b.id = 8;
  EXPECT_NE(a, b);
  b = a;
  b.opcode_bits = 0x0800;
  EXPECT_NE(a, b);
}

TEST(HomeDnsObservationRule, ConsistentAndInconsistentObservations) {
  HomeDnsObservation answered{.sequence = 1, .query_ordinal = 1, .outcome = HomeDnsOutcome::Answered, .response_code = 0};
  EXPECT_TRUE(home_dns::check_observation(answered));
  auto big_code = answered;
  big_code.response_code = 4096;
  // Code 3 is NXDOMAIN, which does answer the question, so pairing it with a failed outcome
  // contradicts itself.
  auto failed_nxdomain = answered;
  failed_nxdomain.outcome = HomeDnsOutcome::Failed;
  failed_nxdomain.failure = HomeDnsObservation::kErrorResponse;
  failed_nxdomain.response_code = 3;
  HomeDnsObservation timed_out{.sequence = 1, .query_ordinal = 1, .outcome = HomeDnsOutcome::Failed, .failure = 1};
  EXPECT_TRUE(home_dns::check_observation(timed_out));
  auto no_sequence = answered;
  no_sequence.sequence = 0;
  auto huge_age = answered;
  // The smallest age whose thousandfold no longer fits 64 bits: 18446744073709552 * 1000 is just
  // above 2^64 - 1.
  huge_age.age_seconds = ~std::uint64_t{0} / 1000 + 1;
  for (const auto& o : {big_code, failed_nxdomain, no_sequence, huge_age}) {
    auto r = home_dns::check_observation(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "VPN protocol error: Home DNS observation is inconsistent");
  }
}

}  // namespace userspace_gateway_home_dns_test
}  // namespace mesh_vpn::userspace_gateway::home_dns
