#include "common/base64.h"

#include <array>

#include <fmt/format.h>

#include "common/result.h"

namespace common::base64 {
namespace {

constexpr std::string_view kStandardSymbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeSymbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view symbols(Alphabet a) {
  return a == Alphabet::Standard ? kStandardSymbols : kUrlSafeSymbols;
}

std::array<std::int8_t, 256> reverse_table(Alphabet a) {
  std::array<std::int8_t, 256> table;
  table.fill(-1);
  auto s = symbols(a);
  for (std::size_t i = 0; i < s.size(); ++i) table[static_cast<unsigned char>(s[i])] = static_cast<std::int8_t>(i);
  return table;
}

const std::array<std::int8_t, 256>& table_for(Alphabet a) {
  static const auto standard = reverse_table(Alphabet::Standard);
  static const auto url = reverse_table(Alphabet::UrlSafe);
  return a == Alphabet::Standard ? standard : url;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes, Config config) {
  auto s = symbols(config.alphabet);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out += s[v >> 18 & 63];
    out += s[v >> 12 & 63];
    out += s[v >> 6 & 63];
    out += s[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    if (rest == 2) v |= std::uint32_t(bytes[i + 1]) << 8;
    out += s[v >> 18 & 63];
    out += s[v >> 12 & 63];
    if (rest == 2) out += s[v >> 6 & 63];
    if (config.padding == Padding::Required) out.append(3 - rest, '=');
  }
  return out;
}

common::Result<std::vector<std::uint8_t>, std::string> decode(std::string_view text, Config config) {
  // Split off canonical padding first, then decode the symbols.
  std::size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  std::size_t pad = text.size() - body;
  const auto& table = table_for(config.alphabet);

  for (std::size_t i = 0; i < body; ++i) {
    if (table[static_cast<unsigned char>(text[i])] < 0) {
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(text[i])), i));
    }
  }
  if (body % 4 == 1) return std::unexpected(std::string("Invalid input length."));
  if (pad > 0) {
    bool canonical = text.size() % 4 == 0 && pad == (4 - body % 4) % 4 && pad <= 2;
    if (config.padding == Padding::None || !canonical) return std::unexpected(std::string("Invalid padding"));
  } else if (config.padding == Padding::Required && body % 4 != 0) {
    return std::unexpected(std::string("Invalid padding"));
  }

  std::vector<std::uint8_t> out;
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    acc = acc << 6 | static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (bits > 0 && acc != 0) {
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                       static_cast<unsigned>(static_cast<unsigned char>(text[body - 1])), body - 1));
  }
  return out;
}

}  // namespace common::base64
