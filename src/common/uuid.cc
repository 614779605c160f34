/*
 * Reads, prints and draws UUIDs held as sixteen bytes in the order of their text. parse() takes
 * off an outer wrapper and then reads 32 hex digits, and to_string() writes the hyphenated form
 * that parse() accepts.
 */
#include "common/uuid.h"

#include <fmt/format.h>

#include "common/hex.h"
#include "common/random.h"
#include "common/result.h"

namespace common::uuid {
common::Result<Uuid, std::string> parse(std::string_view text) {
  std::string_view body = text;
  // Both wrappers are accepted only around the hyphenated form: 45 is 9 + 36, and 38 is 36 + 2.
  if (body.size() == 45 && body.substr(0, 9) == "urn:uuid:") {
    body.remove_prefix(9);
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  }
  bool hyphenated = body.size() == 36;
  if (!hyphenated && body.size() != 32) {
    return std::unexpected(fmt::format("invalid length: expected length 32 for simple format, found {}", text.size()));
  }
  Uuid id{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return std::unexpected(fmt::format("invalid group separator: expected `-`, found `{}`", c));
      continue;
    }
    const auto v = hex::digit_value(c);
    if (!v) {
      return std::unexpected(fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}`", c));
    }
    // The even digit fills the high half and the odd one the low half: "a7" gives 0xa0, then 0xa7.
    // Both forms hold 32 digits, so the index stays below 16.
    id[digit / 2] = static_cast<std::uint8_t>(id[digit / 2] | (digit % 2 == 0 ? *v << 4 : *v));
    ++digit;
  }
  return id;
}

std::string to_string(const Uuid& id) {
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", id[i]);
  }
  return out;
}

Uuid random_v4() {
  Uuid id = random::bytes<16>();
  // Version 4 and the variant bits replace random ones: 0xff becomes 0x4f here and 0xbf in byte 8.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

}  // namespace common::uuid
