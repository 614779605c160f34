/*
 * Checks, by tables of cases, the conversions at the edge of pairing: hexadecimal text into
 * identifiers and digests, and a failure byte into its label. Parsed bytes are encoded back to
 * lower-case hex, so that a result and a refusal can be compared as plain text.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "mesh_vpn/home_runtime/enrollment.h"
#include "mesh_vpn/pairing/pairing.h"

namespace pairing_identifier_test {

namespace pairing = mesh_vpn::pairing;

// The identifier and digest texts the administration sends back: either case, exactly 32 or 64
// hexadecimal digits, never all zero.
TEST(PairingIdentifiers, ParsersReadHexInEitherCaseAndRefuseTheRest) {
  // Sixteen different bytes, so a swapped or dropped digit changes the result; the other cases are
  // built from it.
  const std::string lower = "00112233445566778899aabbccddeeff";
  struct Case {
    const char* name;
    std::string text;
    // Chooses the parser: parse_digest, which wants 64 digits, or parse_identifier, which wants
    // 32.
    bool digest;
    std::string result;  // the bytes in lower-case hex, or the refusal
  };
  // The cases with a space, a sign, a "g" and the non-ASCII letter are all 32 bytes long (30
  // digits plus two UTF-8 bytes for the last), so the length is right and only the digit check can
  // refuse them. The digest ending in 01 shows that the zero check reads to the last byte.
  const Case cases[] = {
      {"lower case", lower, false, lower},
      {"upper case", "00112233445566778899AABBCCDDEEFF", false, lower},
      {"mixed case", "00112233445566778899aAbBcCdDeEfF", false, lower},
      {"31 characters", lower.substr(1), false, "invalid pairing identifier"},
      {"33 characters", lower + "0", false, "invalid pairing identifier"},
      {"a space", "0011223344556677 899aabbccddeeff", false, "invalid pairing identifier"},
      {"a sign", "+0112233445566778899aabbccddeeff", false, "invalid pairing identifier"},
      {"a letter past f", "00112233445566778899aabbccddeefg", false, "invalid pairing identifier"},
      {"a non-ASCII byte", "00112233445566778899aabbccddee\xc3\xa9", false, "invalid pairing identifier"},
      {"32 zeros", std::string(32, '0'), false, "pairing identifier is empty"},
      {"a digest whose only non-zero byte is the last", std::string(62, '0') + "01", true, std::string(62, '0') + "01"},
      {"64 zeros", std::string(64, '0'), true, "pairing identifier is empty"},
      {"an identifier as a digest", lower, true, "invalid pairing identifier"},
      {"a digest as an identifier", lower + lower, false, "invalid pairing identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    if (c.digest) {
      auto parsed = pairing::parse_digest(c.text);
      // Refusals share the variable with results; no refusal text could pass for hex.
      got = parsed ? common::hex::encode(*parsed) : parsed.error().detail();
      if (!parsed) {
        // The text alone would not show the kind, and callers can tell errors apart by it.
        EXPECT_EQ(parsed.error().kind(), mesh_vpn::VpnError::Kind::Protocol);
      }
    } else {
      auto parsed = pairing::parse_identifier(c.text);
      got = parsed ? common::hex::encode(*parsed) : parsed.error().detail();
      if (!parsed) {
        EXPECT_EQ(parsed.error().kind(), mesh_vpn::VpnError::Kind::Protocol);
      }
    }
    EXPECT_EQ(got, c.result);
  }
}

// The failure byte of a failed pairing: one table for the enrollment that sets it, the device
// that reads it and the administration that shows it.
TEST(PairingIdentifiers, FailureBytesAndTheirNames) {
  using mesh_vpn::home_runtime::enrollment::EnrollmentFailure;
  struct Case {
    std::uint8_t byte;
    // Empty for bytes without an enumerator, such as the gap at 2; these must still get a label,
    // "unspecified", the same as 0.
    std::optional<EnrollmentFailure> failure;
    const char* label;
  };
  const Case cases[] = {
      {0, EnrollmentFailure::Unspecified, "unspecified"},
      {1, EnrollmentFailure::Capacity, "capacity"},
      {2, std::nullopt, "unspecified"},
      {3, EnrollmentFailure::AccountNotLinked, "account_not_linked"},
      {4, EnrollmentFailure::IdentityOwnership, "identity_ownership"},
      {5, EnrollmentFailure::RegistrationUnavailable, "registration_unavailable"},
      {6, EnrollmentFailure::Rejected, "rejected"},
      {7, std::nullopt, "unspecified"},
      {255, std::nullopt, "unspecified"},
  };
  for (const auto& c : cases) {
    // Cast because a std::uint8_t would print as a character.
    SCOPED_TRACE(int(c.byte));
    if (c.failure) {
      // Pins the enumerators' numbers: renumbering one would change what a byte means to its
      // readers.
      EXPECT_EQ(static_cast<std::uint8_t>(*c.failure), c.byte);
    }
    EXPECT_EQ(pairing::failure_label(c.byte), c.label);
  }
}

}  // namespace pairing_identifier_test
