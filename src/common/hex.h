// Lower-case hexadecimal text of bytes, and its reading.
//
//   common::hex::encode(bytes);        // "00abff"
//   common::hex::decode("00ABff");     // {0x00, 0xab, 0xff}
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::hex {

std::string encode(std::span<const std::uint8_t> bytes);
// Accepts upper- and lower-case digits; nullopt for an odd length or a non-digit.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace common::hex
