// Lower-case hexadecimal text of bytes, and its reading; the one reader of a hexadecimal digit.
//
//   common::hex::encode(bytes);        // "00abff"
//   common::hex::decode("00ABff");     // {0x00, 0xab, 0xff}
//   common::hex::digit_value('B');     // 11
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
// The value of one digit 0-9, a-f or A-F; nullopt for any other character.
std::optional<std::uint8_t> digit_value(char c);

}  // namespace common::hex
