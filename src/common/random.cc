#include "common/random.h"

#include <openssl/mem.h>
#include <openssl/rand.h>

namespace common::random {

void fill(std::span<std::uint8_t> out) {
  if (!out.empty()) RAND_bytes(out.data(), out.size());
}

std::uint64_t u64() {
  std::uint64_t v = 0;
  RAND_bytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v;
}

void wipe(std::span<std::uint8_t> secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

}  // namespace common::random
