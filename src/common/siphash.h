// SipHash-1-3: a keyed 64-bit hash for tables whose keys outsiders choose (identity texts,
// circuit ids, digests). A table draws its own random key, so no one can aim many keys at one
// bucket or shard.
//
//   auto key = common::siphash::Key::random();
//   std::uint64_t h = common::siphash::hash13(key, bytes);
//   std::unordered_map<std::string, int, common::siphash::Hasher, std::equal_to<>> m(0, common::siphash::Hasher{});
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace common::siphash {

struct Key {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  // 128 bits from the crypto random source.
  static Key random();
};

std::uint64_t hash13(const Key& key, std::span<const std::uint8_t> input);

// The bytes a key of a hashed table is hashed over.
inline std::span<const std::uint8_t> key_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::span<const std::uint8_t> key_bytes(const std::string& text) { return key_bytes(std::string_view(text)); }
template <std::size_t N>
std::span<const std::uint8_t> key_bytes(const std::array<std::uint8_t, N>& bytes) {
  return bytes;
}

// A transparent hasher over `key_bytes`, under a random key unless one is given.
struct Hasher {
  using is_transparent = void;
  Key key = Key::random();
  template <typename T>
  std::size_t operator()(const T& value) const {
    return static_cast<std::size_t>(hash13(key, key_bytes(value)));
  }
};

}  // namespace common::siphash
