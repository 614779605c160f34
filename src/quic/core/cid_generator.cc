#include "quic/core/cid_generator.h"

#include <bit>

#include "common/blake3.h"
#include "common/random.h"
#include "quic/core/assert.h"

namespace quic::core {

KeyedCidGenerator::KeyedCidGenerator() : key_(common::random::u64()) {}

std::array<std::uint8_t, 5> KeyedCidGenerator::signature(std::span<const std::uint8_t> nonce) const {
  // A keyed 64-bit hash of the nonce: the first 8 bytes of BLAKE3 keyed by the 64-bit key.
  std::array<std::uint8_t, common::Blake3::kKeyLen> key{};
  for (int i = 0; i < 8; ++i) key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(key_ >> (8 * i));
  const auto digest = common::Blake3::keyed_hash(key, nonce);
  std::uint64_t hash = 0;
  for (int i = 7; i >= 0; --i) hash = hash << 8 | digest[static_cast<std::size_t>(i)];
  hash = std::rotl(hash, 26);
  std::array<std::uint8_t, 5> sig{};
  for (int i = 0; i < 5; ++i) sig[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(hash >> (8 * i));
  return sig;
}

ConnectionId KeyedCidGenerator::generate_cid() {
  std::array<std::uint8_t, kLength> bytes{};
  common::random::fill(std::span(bytes).first(3));
  const auto sig = signature(std::span(bytes).first(3));
  std::copy(sig.begin(), sig.end(), bytes.begin() + 3);
  return ConnectionId(bytes);
}

bool KeyedCidGenerator::validate(const ConnectionId& cid) const {
  if (cid.size() != kLength) return false;
  const auto sig = signature(cid.span().first(3));
  return std::equal(sig.begin(), sig.end(), cid.span().begin() + 3);
}

RandomCidGenerator::RandomCidGenerator(std::size_t length) : length_(length) {
  check(length <= ConnectionId::kMaxSize, "connection ID longer than 20 bytes");
}

ConnectionId RandomCidGenerator::generate_cid() {
  std::array<std::uint8_t, ConnectionId::kMaxSize> bytes{};
  common::random::fill(std::span(bytes).first(length_));
  return ConnectionId(std::span(bytes).first(length_));
}

}  // namespace quic::core
