#include "mesh_vpn/host_policy.h"

#include <gtest/gtest.h>

#include "relay_lib/crypto/asymmetric.h"

namespace {
namespace host_policy = mesh_vpn::host_policy;
namespace asymmetric = relay_lib::crypto::asymmetric;
using namespace std::chrono_literals;

std::string new_identity() { return asymmetric::encode_identity(asymmetric::generate_signing_key().second); }

TEST(HostReport, KeepsItsMemberOrder) {
  auto empty = host_policy::encode_report({"Home", {}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, R"({"display_name":"Home","approved_clients":[]})");
  auto two = host_policy::encode_report({"K\"x", {{"b", "Phone"}, {"a", "Tablet"}}});
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, R"({"display_name":"K\"x","approved_clients":[{"identity":"b","name":"Phone"},)"
                  R"({"identity":"a","name":"Tablet"}]})");
  auto broken = host_policy::encode_report({"Home", {{"a", "\xc3"}}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "cannot encode Ostrevane host report");
}

TEST(HostPolicy, IdentityChecks) {
  std::vector<std::string> many;
  for (int i = 0; i < 129; ++i) many.push_back(new_identity());
  auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    std::vector<std::string> identities;
    const char* error;  // none: accepted
  };
  const std::string one = many[0];
  const Case cases[] = {
      {"128 identities", {many.begin(), many.begin() + 128}, nullptr},
      {"129 identities", many, "Ostrevane host policy exceeds its limits"},
      {"the same text twice", {one, many[1], one}, "Ostrevane host policy contains duplicate identities"},
      {"not an identity", {one, "not-a-key"}, "Ostrevane host policy identity is invalid"},
      {"cut short", {one.substr(0, 40)}, "Ostrevane host policy identity is invalid"},
      // The lenient reading takes padding and the standard alphabet: two texts of one key are two entries.
      {"padded form of a key", {one, one + "="}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto policy = host_policy::validate({1000, c.identities, false}, 900, now);
    if (!c.error) {
      ASSERT_TRUE(policy) << policy.error().to_string();
      EXPECT_EQ(policy->allowed_identities.size(), c.identities.size());
      continue;
    }
    ASSERT_FALSE(policy);
    EXPECT_EQ(policy.error().kind(), mesh_vpn::VpnError::Kind::Security);
    EXPECT_EQ(policy.error().text(), c.error);
  }
}

TEST(HostPolicy, HeldAtMost85SecondsAndNeverPastItsExpiry) {
  auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    std::uint64_t expires_at;
    bool pending;
    std::chrono::seconds held;
    bool in_force;
  };
  const Case cases[] = {
      {"two minutes ahead", 1120, false, 85s, true},
      {"ten seconds ahead", 1010, false, 10s, true},
      {"expired", 990, false, 0s, false},
      {"expiring now", 1000, false, 0s, false},
      {"pending", 1120, true, 85s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto policy = host_policy::validate({c.expires_at, {new_identity()}, c.pending}, 1000, now);
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->deadline, now + c.held);
    EXPECT_EQ(policy->pending, c.pending);
    EXPECT_EQ(policy->in_force, c.in_force);
  }
  auto end = std::chrono::steady_clock::time_point::max() - 10s;
  auto far = host_policy::validate({1120, {}, false}, 1000, end);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().text(), "Ostrevane host policy expiry is invalid");
  EXPECT_TRUE(host_policy::validate({1005, {}, false}, 1000, end)) << "5 s still fit";
}

}  // namespace
