#include "relay_lib/circuit/verification.h"

#include <gtest/gtest.h>

#include "common/blake3.h"

namespace circuit_verification_test {
namespace verification = relay_lib::circuit::verification;

TEST(EndpointProofDigest, BindsEveryInputAndTheSplitOfTheTexts) {
  verification::Digest block{}, challenge{};
  block[0] = 1;
  challenge[0] = 2;
  auto base = verification::endpoint_proof_digest(block, challenge, "ab", "c");
  EXPECT_NE(base, verification::endpoint_proof_digest(block, challenge, "a", "bc"));
  EXPECT_NE(base, verification::endpoint_proof_digest(challenge, block, "ab", "c"));
  EXPECT_EQ(base, verification::endpoint_proof_digest(block, challenge, "ab", "c"));
  // The layout: label, digest, challenge, then each text behind its 64-bit little-endian length.
  common::Blake3 h;
  h.update("vantorlink circuit endpoint proof v1");
  h.update(block);
  h.update(challenge);
  h.update(std::string_view("\x02\0\0\0\0\0\0\0ab\x01\0\0\0\0\0\0\0c", 19));
  EXPECT_EQ(base, h.finalize());
}

}  // namespace circuit_verification_test
