/*
 * Checks the plaintext size limit on both sides of its edge: 0 and 524'288 bytes pass, while
 * 524'289 and the largest 64-bit length are refused with one error text.
 */
#include "vantor_client_lib/encryption.h"

#include <gtest/gtest.h>

namespace client_encryption_test {

namespace encryption = vantor_client_lib::encryption;

TEST(Encryption, APlaintextOfUpTo512KiBMayBeSealed) {
  EXPECT_TRUE(encryption::check_plaintext_size(0));
  EXPECT_TRUE(encryption::check_plaintext_size(524'288));
  for (std::uint64_t length : {std::uint64_t{524'289}, ~std::uint64_t{0}}) {
    auto refused = encryption::check_plaintext_size(length);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Encrypted payload exceeds the supported size");
  }
}

}  // namespace client_encryption_test
