// The text form of 16-byte identifiers: exactly 32 hexadecimal digits, two per byte, high nibble
// first, written in lower case and read in either case.
//
//   auto text = relay_lib::api::hex_id::format(id);        // "00ff..."
//   if (auto id = relay_lib::api::hex_id::parse(name)) use(*id);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay_lib::api::hex_id {

using Id = std::array<std::uint8_t, 16>;

std::string format(const Id& id);
// None for any other length or a character outside 0-9, a-f, A-F.
std::optional<Id> parse(std::string_view text);

}  // namespace relay_lib::api::hex_id
