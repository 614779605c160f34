/*
 * Checks Ed25519 signing, key text parsing and the conversion to X25519 against published vectors
 * and BoringSSL. Signing is tested with known answers and then with altered messages, signatures
 * and keys. Parsing is tested from both sides: which spellings of a key are accepted, and which
 * error each refusal gives. The last test reads thousands of keys to show that remembered readings
 * keep their outcome. Apart from the vector file, the tests generate their own keys and depend on
 * nothing from one another.
 */
#include "relay_lib/crypto/asymmetric/asymmetric.h"

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/curve25519.h>
#include <openssl/sha.h>

#include "common/hex.h"
#include "relay_lib/crypto/edwards25519.h"
#include "support/temp_dir.h"

namespace relay_lib_asymmetric_test {
namespace asym = relay_lib::crypto::asymmetric;

// Dereferences the decode result unchecked, so it expects well-formed hex.
std::vector<std::uint8_t> unhex(const std::string& s) { return *common::hex::decode(s); }

struct Rfc8032Case {
  std::string seed, msg, pub, sig;
};

// A line starting with "test" opens a new case, and the "key value" lines after it fill that case.
// The split is at the first space; a key without a value leaves its field empty, which is right
// for an empty message.
std::vector<Rfc8032Case> rfc8032_cases() {
  std::ifstream in(support::data_file("ed25519-rfc8032-tests-1-3.txt"));
  std::vector<Rfc8032Case> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("test")) cases.emplace_back();
    auto space = line.find(' ');
    // Skipping lines before the first case also keeps cases.back() from running on an empty
    // vector.
    if (cases.empty() || space == std::string::npos) continue;
    std::string key = line.substr(0, space), value = line.substr(space + 1);
    if (key == "seed") cases.back().seed = value;
    if (key == "msg") cases.back().msg = value;
    if (key == "pub") cases.back().pub = value;
    if (key == "sig") cases.back().sig = value;
  }
  return cases;
}

TEST(Asymmetric, Rfc8032VectorsSignAndVerify) {
  auto cases = rfc8032_cases();
  // A missing data file yields no cases, so without this count the loop below would pass having
  // checked nothing.
  ASSERT_EQ(cases.size(), 3u);
  for (const auto& c : cases) {
    auto seed = unhex(c.seed);
    auto key = asym::signing_key_from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
    EXPECT_EQ(common::hex::encode(key->identity().bytes()), c.pub);
    auto msg = unhex(c.msg);
    auto sig = asym::sign(*key, msg);
    EXPECT_EQ(common::hex::encode(sig), c.sig);
    EXPECT_TRUE(asym::verify_signature(key->identity(), msg, sig));

    auto text = asym::encode_identity(key->identity());
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  }
}

TEST(Asymmetric, SignatureFailsAfterAnyChange) {
  auto [key, id] = asym::generate_signing_key();
  std::vector<std::uint8_t> msg = {1, 2, 3, 4, 5, 6, 7, 8};
  auto sig = asym::sign(*key, msg);
  // The step of 5 shares no factor with 8, so the flips move through all bit positions within a
  // byte.
  for (std::size_t bit = 0; bit < msg.size() * 8; bit += 5) {
    auto changed = msg;
    changed[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    EXPECT_EQ(asym::verify_signature(id, changed, sig).error(), "Signature verification failed");
  }
  // Bits 0 to 255 are the R half of the signature and 256 to 511 the S half; the step of 7 reaches
  // both.
  for (std::size_t bit = 0; bit < 512; bit += 7) {
    auto changed = sig;
    changed[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(asym::verify_signature(id, msg, changed));
  }
  auto [other, other_id] = asym::generate_signing_key();
  EXPECT_FALSE(asym::verify_signature(other_id, msg, sig));
  // S at or above the group order is refused: S + L still satisfies the equation.
  const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  auto high = sig;
  unsigned carry = 0;
  // Adds the order to S, a little-endian number in bytes 32 to 63, carrying upwards: a sum of
  // 0x1fe stores 0xfe and carries 1. A valid S is below the order, so the result stays under 2^254
  // and no carry is lost at the top.
  for (int i = 0; i < 32; ++i) {
    unsigned v = high[32 + i] + order[i] + carry;
    high[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  EXPECT_FALSE(asym::verify_signature(id, msg, high));
}

TEST(Asymmetric, LenientReading) {
  auto [key, id] = asym::generate_signing_key();
  std::string canonical = id.text();
  std::string standard = canonical;
  // Rewrites the URL alphabet as the standard one. A key with neither '-' nor '_' comes out
  // unchanged.
  for (auto& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  for (const std::string& form : {canonical, canonical + "=", " " + canonical + "\n", standard, "\t" + standard + "= "}) {
    auto parsed = asym::parse_verifying_key(form);
    ASSERT_TRUE(parsed) << form << ": " << parsed.error();
    EXPECT_EQ(*parsed, id);
    // Whatever spelling was read, text() returns the canonical one, so identities can be compared
    // as text after parsing.
    EXPECT_EQ(parsed->text(), canonical);
  }
  // Mixed alphabets and an inner "=" are refused.
  auto url_bytes = std::vector<std::uint8_t>(32, 0xfb);
  // Three bytes of 0xfb split into the 6-bit values 62, 63, 47 and 59, giving "-_v7". Replacing
  // the first character with '+' leaves the '_' next to it, so both alphabets occur in one text.
  std::string url = asym::encode_key_text(url_bytes);  // contains '-' and '_'
  std::string mixed = url;
  mixed[0] = '+';
  EXPECT_FALSE(asym::decode_key_text(mixed));
  std::string inner = canonical;
  inner[10] = '=';
  EXPECT_FALSE(asym::parse_verifying_key(inner));
  // Lengths.
  EXPECT_FALSE(asym::parse_verifying_key(canonical.substr(0, 42)));
  EXPECT_FALSE(asym::parse_verifying_key(canonical + "A"));
  // 33 bytes encode to exactly 44 characters and decode without trouble, so the error concerns the
  // key's length and not the encoding.
  EXPECT_EQ(asym::parse_verifying_key(asym::encode_key_text(std::vector<std::uint8_t>(33, 1))).error(),
            "Invalid key length");
  // The two unused low bits of the 43rd character must be zero.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string bad_last = canonical;
  // 43 characters carry 258 bits for 256 bits of key, so a canonical last character has an index
  // divisible by 4. Setting the lowest bit therefore always changes it, for example 'A' (0) to 'B'
  // (1).
  bad_last[42] = alphabet[alphabet.find(canonical[42]) | 1];
  EXPECT_FALSE(asym::decode_key_text(bad_last));
  // A text refused by the reading of 32-byte keys gets the decoder's own error.
  for (const std::string& refused : {bad_last, mixed, inner})
    EXPECT_EQ(asym::parse_verifying_key(refused).error(), asym::decode_key_text(refused).error()) << refused;
  EXPECT_EQ(asym::IdentityText(id).view(), canonical);
  // y = 2 is not the y-coordinate of any point.
  std::vector<std::uint8_t> y2(32, 0);
  y2[0] = 2;
  EXPECT_EQ(asym::parse_verifying_key(asym::encode_key_text(y2)).error(), "Invalid Ed25519 public key");
  EXPECT_EQ(asym::verifying_key_from_bytes(y2).error(), "Invalid Ed25519 public key");
  // The flag decides whether the length is enforced: the same 16 bytes are refused with true and
  // returned with false.
  EXPECT_EQ(asym::parse_key_bytes(asym::encode_key_text(std::vector<std::uint8_t>(16, 1)), true).error(),
            "Invalid encryption key length");
  EXPECT_EQ(asym::parse_key_bytes(asym::encode_key_text(std::vector<std::uint8_t>(16, 1)), false)->size(), 16u);
  EXPECT_TRUE(asym::parse_identity_bytes(canonical));
  EXPECT_FALSE(asym::parse_identity_bytes("nope"));
}

TEST(Edwards25519, PointChecks) {
  std::array<std::uint8_t, 32> b{};
  b[0] = 1;  // the neutral point (0, 1): a small-order point, accepted
  EXPECT_TRUE(relay_lib::crypto::edwards25519::is_valid_point(b));
  b[31] = 0x80;  // x = 0 with the sign bit set
  EXPECT_FALSE(relay_lib::crypto::edwards25519::is_valid_point(b));
  // This is 2^255 - 19 in little-endian order. Reduced, it would be y = 0, which does belong to a
  // point, so the refusal has to come from the range check.
  std::array<std::uint8_t, 32> p;  // y = p, not below the prime
  p.fill(0xff);
  p[0] = 0xed;
  p[31] = 0x7f;
  EXPECT_FALSE(relay_lib::crypto::edwards25519::is_valid_point(p));
}

TEST(Asymmetric, X25519FromIdentityMatchesBoringSsl) {
  for (int i = 0; i < 16; ++i) {
    auto [a, ida] = asym::generate_signing_key();
    auto [b, idb] = asym::generate_signing_key();
    auto sa = asym::x25519_secret_from_signing_key(*a);
    auto sb = asym::x25519_secret_from_signing_key(*b);

    // Recomputes the secret independently: the first half of SHA-512 of the seed, clamped.
    // Clearing the low three bits and the top two, then setting bit 254, must match byte for byte,
    // so the function has to return the scalar already clamped.
    std::uint8_t digest[64];
    SHA512(a->seed().data(), 32, digest);
    digest[0] &= 248;
    digest[31] &= 63;
    digest[31] |= 64;
    EXPECT_TRUE(std::equal(sa.begin(), sa.end(), digest));

    std::uint8_t pub[32];
    X25519_public_from_private(pub, sa.data());
    // montgomery() works from the public identity alone, while `pub` comes from the secret;
    // agreement ties the two conversions together.
    auto mont = ida.montgomery();
    EXPECT_TRUE(std::equal(mont.begin(), mont.end(), pub));

    std::uint8_t ab[32], ba[32];
    // X25519 returns 0 when the shared secret is all zeros, so the return value is checked before
    // the outputs are compared.
    ASSERT_EQ(X25519(ab, sa.data(), idb.montgomery().data()), 1);
    ASSERT_EQ(X25519(ba, sb.data(), ida.montgomery().data()), 1);
    EXPECT_TRUE(std::equal(ab, ab + 32, ba));
  }
}

// Key readings are remembered by their bytes: a remembered reading must stay exactly what a first
// reading gives, a refusal included, and thousands of other keys read in between (more than are
// kept) must not mix one key's Montgomery form into another's.
TEST(Asymmetric, RepeatedKeyReadingsKeepTheirOutcome) {
  std::array<std::uint8_t, 32> off_curve{};
  off_curve[0] = 1;
  off_curve[31] = 0x80;  // x = 0 with the sign bit set: no point
  std::vector<std::pair<asym::IdentityKey, asym::X25519Key>> first;
  for (int i = 0; i < 4'200; ++i) {
    auto [secret, identity] = asym::generate_signing_key();
    std::uint8_t expected[32];
    // Derived from the secret key, so the expected value does not pass through the reading being
    // tested.
    X25519_public_from_private(expected, asym::x25519_secret_from_signing_key(*secret).data());
    asym::X25519Key montgomery;
    std::copy_n(expected, 32, montgomery.begin());
    // The first eight are kept for the final loop, by which time thousands of later keys have been
    // read.
    if (i < 8) first.emplace_back(identity, montgomery);
    auto again = asym::verifying_key_from_bytes(identity.as_span());
    ASSERT_TRUE(again);
    ASSERT_EQ(again->montgomery(), montgomery) << i;
    // The same refused bytes are read on each round, so a remembered refusal must go on giving the
    // same error.
    EXPECT_EQ(asym::verifying_key_from_bytes(off_curve).error(), "Invalid Ed25519 public key") << i;
  }
  for (const auto& [identity, montgomery] : first) {
    auto read = asym::parse_verifying_key(identity.text());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->montgomery(), montgomery);
  }
}

}  // namespace relay_lib_asymmetric_test
