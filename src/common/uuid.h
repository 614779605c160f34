// UUIDs as 16 bytes: the text forms they are read from, the hyphenated lower-case form they are
// written in, and random version-4 UUIDs from the crypto random source.
//
//   auto id = common::uuid::parse("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
//   common::uuid::to_string(common::uuid::random_v4());   // "1b4e28ba-2fa1-4d2e-883f-0016d3cca427"
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common::uuid {

using Uuid = std::array<std::uint8_t, 16>;

// 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in braces, or "urn:uuid:"
// followed by it; digits in either case. The error names what was wrong.
common::Result<Uuid, std::string> parse(std::string_view text);
std::string to_string(const Uuid& id);
Uuid random_v4();

}  // namespace common::uuid
