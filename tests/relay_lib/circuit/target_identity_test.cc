#include "relay_lib/circuit/target_identity.h"

#include <gtest/gtest.h>

#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace circuit_target_identity_test {

namespace asymmetric = relay_lib::crypto::asymmetric;

TEST(CircuitTargetIdentity, OtherSpellingsOfAKeyParseButAreNotCanonical) {
  auto [key, id] = asymmetric::generate_signing_key();
  const std::string text = id.text();
  auto canonical = relay_lib::circuit::parse_target_identity(text);
  ASSERT_TRUE(canonical);
  EXPECT_TRUE(canonical->canonical);
  EXPECT_EQ(canonical->text, text);
  auto padded = relay_lib::circuit::parse_target_identity(text + "=");
  ASSERT_TRUE(padded);
  EXPECT_FALSE(padded->canonical);
  EXPECT_EQ(padded->text, text + "=");
  for (std::string bad : {std::string(), std::string("short"), text.substr(1), std::string(64 * 1024, 'A')}) {
    auto refused = relay_lib::circuit::parse_target_identity(bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Invalid circuit target identity: ")) << refused.error();
  }
}

}  // namespace circuit_target_identity_test
