/*
 * Maps QUIC version numbers to a family of constants and uses them for the two protections that
 * need no TLS handshake: Initial packet keys and the Retry integrity tag. Both depend on the
 * client's original destination connection ID, so either endpoint can compute them from the
 * packets alone. Intermediate secrets are wiped before the keys are returned.
 */
#include "quic/core/crypto/version.h"

#include <openssl/aead.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>

#include <array>
#include <vector>

#include "common/random.h"
#include "quic/core/assert.h"
#include "quic/core/crypto/protection.h"

namespace quic::core::crypto {
namespace {

// The retry key and nonce have the sizes AES-128-GCM requires, 16 and 12 bytes.
struct FamilyValues {
  std::array<std::uint8_t, 20> salt;
  std::array<std::uint8_t, 16> retry_key;
  std::array<std::uint8_t, 12> retry_nonce;
};

constexpr FamilyValues kDraft29{
    {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
     0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99},
    {0xcc, 0xce, 0x18, 0x7e, 0xd0, 0x9a, 0x09, 0xd0, 0x57, 0x28, 0x15, 0x5a, 0x6c, 0xb9, 0x6b, 0xe1},
    {0xe5, 0x49, 0x30, 0xf9, 0x7f, 0x21, 0x36, 0xf0, 0x53, 0x0a, 0x8c, 0x1c},
};

constexpr FamilyValues kV1{
    {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
     0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a},
    {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a, 0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e},
    {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb},
};

// Returns a reference to a constant with static lifetime, so callers may keep it. A new family
// needs its own case here.
const FamilyValues& values(Family family) {
  switch (family) {
    case Family::Draft:
      return kDraft29;
    case Family::V1:
      return kV1;
  }
  assertion_failed("unknown QUIC version family");
}

constexpr std::size_t kRetryTagLen = 16;

}  // namespace

// Draft versions are 0xff000000 plus the draft number: 29 to 32 use the draft constants, while 33
// and 34 already share those of version 1. Any other number gives none.
std::optional<Family> family_of(std::uint32_t version) {
  if (version >= 0xff00001d && version <= 0xff000020) return Family::Draft;
  if (version == 0xff000021 || version == 0xff000022 || version == 1) return Family::V1;
  return std::nullopt;
}

Keys initial_keys(Family family, const ConnectionId& dst_cid, Side side) {
  const auto& salt = values(family).salt;
  const Suite suite = Suite::initial();
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> initial{};
  std::size_t initial_len = 0;
  // The connection ID is the input key and the family's salt is the HKDF salt. The buffer has room
  // for the largest digest; initial_len becomes 32 for SHA-256.
  check(HKDF_extract(initial.data(), &initial_len, EVP_sha256(), dst_cid.span().data(), dst_cid.size(), salt.data(),
                     salt.size()) == 1,
        "HKDF-Extract failed");
  const std::span<const std::uint8_t> initial_secret(initial.data(), initial_len);
  auto client = expand_label(suite.hash, initial_secret, "client in", suite.secret_len());
  auto server = expand_label(suite.hash, initial_secret, "server in", suite.secret_len());
  // initial_secret is a view of this buffer, so both expansions must come first.
  common::random::wipe(initial);
  // The peer makes the same derivation with the roles swapped, so one side's local keys equal the
  // other's remote keys.
  const auto& local = side == Side::Client ? client : server;
  const auto& remote = side == Side::Client ? server : client;
  Keys keys{{make_header_key(suite, local), make_header_key(suite, remote)},
            {make_packet_key(suite, local), make_packet_key(suite, remote)}};
  common::random::wipe(client);
  common::random::wipe(server);
  return keys;
}

bool is_valid_retry(Family family, const ConnectionId& original_dst_cid, std::span<const std::uint8_t> header,
                    std::span<const std::uint8_t> payload) {
  if (payload.size() < kRetryTagLen) return false;
  // The pseudo-packet: the original destination ID with its length, then the Retry as received.
  std::vector<std::uint8_t> pseudo;
  pseudo.reserve(1 + original_dst_cid.size() + header.size() + payload.size());
  pseudo.push_back(static_cast<std::uint8_t>(original_dst_cid.size()));
  pseudo.insert(pseudo.end(), original_dst_cid.span().begin(), original_dst_cid.span().end());
  pseudo.insert(pseudo.end(), header.begin(), header.end());
  pseudo.insert(pseudo.end(), payload.begin(), payload.end());
  // With an 8-byte ID, a 20-byte header and a 50-byte payload, the pseudo-packet has 1 + 8 + 20 +
  // 50 = 79 bytes: 63 are authenticated and the last 16 are the tag.
  const std::size_t aad_len = pseudo.size() - kRetryTagLen;

  const auto& v = values(family);
  EVP_AEAD_CTX ctx;
  check(EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_128_gcm(), v.retry_key.data(), v.retry_key.size(), kRetryTagLen,
                          nullptr) == 1,
        "Retry integrity key rejected");
  // The ciphertext is the tag alone, so the plaintext is empty and the output capacity is 0; this
  // byte only supplies a valid pointer.
  std::uint8_t none = 0;
  std::size_t out_len = 0;
  // A mismatch is an expected outcome for received data, so it becomes false instead of going
  // through check().
  const bool ok = EVP_AEAD_CTX_open(&ctx, &none, &out_len, 0, v.retry_nonce.data(), v.retry_nonce.size(),
                                    pseudo.data() + aad_len, kRetryTagLen, pseudo.data(), aad_len) == 1;
  EVP_AEAD_CTX_cleanup(&ctx);
  return ok;
}

}  // namespace quic::core::crypto
