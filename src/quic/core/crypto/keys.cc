/*
 * Compares byte strings through CRYPTO_memcmp; two empty ones are equal without passing on their
 * possibly null pointers.
 */
#include "quic/core/crypto/keys.h"

#include <openssl/mem.h>

#include "quic/core/assert.h"

namespace quic::core::crypto {

bool constant_time_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  check(a.size() == b.size(), "constant-time comparison of different lengths");
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quic::core::crypto
