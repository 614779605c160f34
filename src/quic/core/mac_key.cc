/*
 * Computes and checks HMAC-SHA256 tags with OpenSSL over a key it copies in and wipes on
 * destruction.
 */
#include "quic/core/mac_key.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include "common/random.h"
#include "quic/core/assert.h"

namespace quic::core {

MacKey::MacKey(std::span<const std::uint8_t> key) : key_(key.begin(), key.end()) {}

MacKey::~MacKey() { common::random::wipe(key_); }

std::shared_ptr<const MacKey> MacKey::generate() {
  auto bytes = common::random::bytes<64>();
  auto key = std::make_shared<const MacKey>(bytes);
  // The constructor made its own copy, so this local one would otherwise stay on the stack.
  common::random::wipe(bytes);
  return key;
}

MacKey::Tag MacKey::sign(std::span<const std::uint8_t> data) const {
  Tag tag{};
  unsigned len = 0;
  const bool ok = HMAC(EVP_sha256(), key_.data(), key_.size(), data.data(), data.size(), tag.data(), &len) != nullptr;
  check(ok && len == kTagSize, "HMAC-SHA256 failed");
  return tag;
}

bool MacKey::verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> tag) const {
  // The comparison below reads kTagSize bytes, so other lengths must be rejected first.
  if (tag.size() != kTagSize) return false;
  const Tag expected = sign(data);
  // Takes the same time wherever the tags differ.
  return CRYPTO_memcmp(expected.data(), tag.data(), kTagSize) == 0;
}

}  // namespace quic::core
