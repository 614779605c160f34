/*
 * Signs commands with freshly generated keys and checks how check_command_signature judges them.
 * signed_command signs a digest made from the data digest and the command number, and the test
 * then changes one input at a time: command, data, signer or a missing field. Well-formed input
 * ends in a verdict of Valid, Invalid or Absent, while a signature or key that cannot be parsed
 * comes back as an error instead.
 */
#include "relay_lib/crypto/command_signature.h"

#include <gtest/gtest.h>

#include "common/blake3.h"

namespace crypto_command_signature_test {
namespace asym = relay_lib::crypto::asymmetric;
using V = asym::CommandVerdict;

struct Signed {
  std::shared_ptr<const asym::LocalSigningKey> key;
  asym::Digest data_digest = common::Blake3::hash(std::vector<std::uint8_t>{1, 2, 3});
  asym::Signature csig{};
  std::string cpub{};
};

// The signature covers the command number together with the data digest, so neither can be
// exchanged afterwards without breaking it.
Signed signed_command(std::uint16_t cmd, const std::shared_ptr<const asym::LocalSigningKey>& signer) {
  Signed s{.key = signer};
  s.csig = asym::sign(*signer, asym::command_digest(s.data_digest, cmd));
  s.cpub = signer->identity().text();
  return s;
}

TEST(CommandSignature, VerdictsFollowTheSignerAndTheCommand) {
  auto [key, id] = asym::generate_signing_key();
  auto [other, other_id] = asym::generate_signing_key();
  auto s = signed_command(20, key);
  auto verdict = [&](std::optional<std::uint16_t> cmd, std::optional<std::span<const std::uint8_t>> csig, std::optional<std::string_view> cpub,
                     const asym::IdentityKey& signer) {
    return asym::check_command_signature({.cmd = cmd, .csig = csig, .cpub = cpub}, signer, s.data_digest);
  };
  EXPECT_EQ(verdict(20, s.csig, s.cpub, id).value(), V::Valid);
  // Moved to another command, or to other data.
  EXPECT_EQ(verdict(21, s.csig, s.cpub, id).value(), V::Invalid);
  // The hash of the signature merely serves as some other data digest; command, key and signature
  // stay as signed.
  EXPECT_EQ(asym::check_command_signature({.cmd = 20, .csig = s.csig, .cpub = s.cpub}, id, common::Blake3::hash(s.csig)).value(),
            V::Invalid);
  // A command signed correctly by another key than the envelope signer.
  auto o = signed_command(20, other);
  // Signature, key and data agree with each other here, so the mismatch between cpub and id alone
  // decides the verdict.
  EXPECT_EQ(asym::check_command_signature({.cmd = 20, .csig = o.csig, .cpub = o.cpub}, id, o.data_digest).value(), V::Invalid);
  EXPECT_EQ(verdict(20, std::nullopt, s.cpub, id).value(), V::Invalid);
  EXPECT_EQ(verdict(20, s.csig, std::nullopt, id).value(), V::Invalid);
  EXPECT_EQ(verdict(std::nullopt, s.csig, std::nullopt, id).value(), V::Invalid);
  EXPECT_EQ(verdict(std::nullopt, std::nullopt, s.cpub, id).value(), V::Invalid);
  // Absent needs all three fields missing; any one left over, as in the cases above, reads as
  // Invalid.
  EXPECT_EQ(verdict(std::nullopt, std::nullopt, std::nullopt, id).value(), V::Absent);
  // 63 bytes is one short of an Ed25519 signature.
  EXPECT_EQ(verdict(20, std::span(s.csig).first(63), s.cpub, id).error(), "Invalid csig length");
  EXPECT_EQ(verdict(20, s.csig, "not a key", id).error(), asym::parse_verifying_key("not a key").error());
}

}  // namespace crypto_command_signature_test
