// Base64 of RFC 4648: the standard alphabet (section 4) and the URL-safe one (section 5),
// with or without padding.
//
//   common::base64::encode(bytes, common::base64::kUrlSafeNoPad);   // 43 characters for 32 bytes
//   auto bytes = common::base64::decode(text, common::base64::kStandard);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace common::base64 {

enum class Alphabet { Standard, UrlSafe };
enum class Padding {
  Required,   // decode: input length must be a multiple of 4 with canonical padding
  None,       // encode: no "="; decode: any "=" is an error
  Indifferent // decode only: canonical padding accepted when present
};

struct Config {
  Alphabet alphabet;
  Padding padding;
};

inline constexpr Config kStandard{Alphabet::Standard, Padding::Required};
inline constexpr Config kStandardNoPad{Alphabet::Standard, Padding::None};
inline constexpr Config kUrlSafe{Alphabet::UrlSafe, Padding::Required};
inline constexpr Config kUrlSafeNoPad{Alphabet::UrlSafe, Padding::None};

std::string encode(std::span<const std::uint8_t> bytes, Config config);
// The length of `encode`'s text for `size` bytes.
constexpr std::size_t encoded_size(std::size_t size, Config config) {
  return config.padding == Padding::Required ? (size + 2) / 3 * 4 : size / 3 * 4 + (size % 3 == 0 ? 0 : size % 3 + 1);
}
// `encode` into a buffer of exactly encoded_size(bytes.size(), config) characters, for texts of
// fixed length (keys) that are compared or looked up without a string.
void encode_into(std::span<const std::uint8_t> bytes, Config config, std::span<char> out);
inline std::string encode(std::string_view bytes, Config config) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), config);
}

// Decodes strictly: every symbol from the alphabet, the unused low bits of the last symbol zero.
// The error describes the fault ("Invalid symbol 61, offset 4.", "Invalid input length.",
// "Invalid last symbol 66, offset 42.", "Invalid padding").
common::Result<std::vector<std::uint8_t>, std::string> decode(std::string_view text, Config config);
// `decode` into exactly `out.size()` bytes without allocating: false when `decode` would fail or
// give another length (`decode` tells why).
bool decode_into(std::string_view text, Config config, std::span<std::uint8_t> out);

}  // namespace common::base64
