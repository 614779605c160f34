/*
 * Turns bytes into Base64 text and back. Encoding fills a buffer already sized with encoded_size.
 * Decoding takes two passes: check settles whether the text is acceptable and how many symbols
 * precede the padding, then decode_checked converts those symbols without testing them again. Both
 * public decoders run these passes and differ in where the bytes go and how a fault is reported.
 * The reverse tables are the only shared state, built on first use and read-only afterwards.
 */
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

// Maps a byte to its 6-bit value, or to -1 outside the alphabet. '=' is in neither alphabet, so
// one that stands before the trailing run counts as a bad symbol.
std::array<std::int8_t, 256> reverse_table(Alphabet a) {
  std::array<std::int8_t, 256> table;
  table.fill(-1);
  auto s = symbols(a);
  for (std::size_t i = 0; i < s.size(); ++i) table[static_cast<unsigned char>(s[i])] = static_cast<std::int8_t>(i);
  return table;
}

// Initialisation of local statics is thread-safe, so concurrent first calls are fine and the
// returned reference stays valid.
const std::array<std::int8_t, 256>& table_for(Alphabet a) {
  static const auto standard = reverse_table(Alphabet::Standard);
  static const auto url = reverse_table(Alphabet::UrlSafe);
  return a == Alphabet::Standard ? standard : url;
}

}  // namespace

// The writes are not bounds-checked: `out` must have the length encoded_size gives for the same
// config.
void encode_into(std::span<const std::uint8_t> bytes, Config config, std::span<char> out) {
  auto s = symbols(config.alphabet);
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
    std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out[o++] = s[v >> 18 & 63];
    out[o++] = s[v >> 12 & 63];
    out[o++] = s[v >> 6 & 63];
    out[o++] = s[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One leftover byte gives two symbols, two give three; the missing low bits stay zero, as check
  // demands. "M" gives 19 and 16, so "TQ", then "==" if padding is required.
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    if (rest == 2) v |= std::uint32_t(bytes[i + 1]) << 8;
    out[o++] = s[v >> 18 & 63];
    out[o++] = s[v >> 12 & 63];
    if (rest == 2) out[o++] = s[v >> 6 & 63];
    // Indifferent writes no '=' either, in step with encoded_size.
    if (config.padding == Padding::Required)
      for (std::size_t k = rest; k < 3; ++k) out[o++] = '=';
  }
}

std::string encode(std::span<const std::uint8_t> bytes, Config config) {
  std::string out(encoded_size(bytes.size(), config), '\0');
  encode_into(bytes, config, out);
  return out;
}

namespace {

enum class Fault { None, Symbol, Length, Padding, LastSymbol };
struct Checked {
  Fault fault = Fault::None;
  std::size_t offset = 0;  // of the faulty symbol
  std::size_t body = 0;    // the symbols before the padding
};

// The rules of strict decoding, shared by the allocating and the fixed-size decoder: symbols,
// length, padding and the unused bits of the last symbol.
Checked check(std::string_view text, Config config, const std::array<std::int8_t, 256>& table) {
  std::size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  std::size_t pad = text.size() - body;
  // Runs before the length test, so a text with both faults is reported by its first bad symbol.
  for (std::size_t i = 0; i < body; ++i)
    if (table[static_cast<unsigned char>(text[i])] < 0) return {Fault::Symbol, i, body};
  // A lone symbol after full groups carries 6 bits, too few for a byte.
  if (body % 4 == 1) return {Fault::Length, 0, body};
  if (pad > 0) {
    // Padding must exactly fill the last group: two symbols need "==", three need "=", and a full
    // group takes none, so "====" alone is refused.
    bool canonical = text.size() % 4 == 0 && pad == (4 - body % 4) % 4 && pad <= 2;
    if (config.padding == Padding::None || !canonical) return {Fault::Padding, 0, body};
  } else if (config.padding == Padding::Required && body % 4 != 0) {
    return {Fault::Padding, 0, body};
  }
  // The low bits of the last symbol that no whole byte takes must be zero.
  const int spare = static_cast<int>(body * 6 % 8);
  // Two trailing symbols leave 4 spare bits, three leave 2. "TR==" is refused because R is 17,
  // whose low bits are 0001; otherwise it would decode to the same byte as "TQ==". With an empty
  // body spare is 0, which keeps body - 1 from wrapping.
  if (spare > 0 && (table[static_cast<unsigned char>(text[body - 1])] & ((1 << spare) - 1)) != 0)
    return {Fault::LastSymbol, body - 1, body};
  return {Fault::None, 0, body};
}

constexpr std::size_t decoded_size(std::size_t body) { return body * 6 / 8; }

// Needs a body that check accepted with the same table, and room for decoded_size(body) bytes at
// `out`.
void decode_checked(std::string_view text, std::size_t body, const std::array<std::int8_t, 256>& table,
                    std::uint8_t* out) {
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t o = 0;
  for (std::size_t i = 0; i < body; ++i) {
    acc = acc << 6 | static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = static_cast<std::uint8_t>(acc >> bits);
      // Keeps just the bits not yet written: 4, 2, then 0 of them as a group of four symbols
      // proceeds.
      acc &= (1u << bits) - 1;
    }
  }
}

}  // namespace

common::Result<std::vector<std::uint8_t>, std::string> decode(std::string_view text, Config config) {
  const auto& table = table_for(config.alphabet);
  const auto checked = check(text, config, table);
  const auto symbol = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(text[i])); };
  switch (checked.fault) {
    case Fault::Symbol: return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", symbol(checked.offset), checked.offset));
    case Fault::Length: return std::unexpected(std::string("Invalid input length."));
    case Fault::Padding: return std::unexpected(std::string("Invalid padding"));
    case Fault::LastSymbol:
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", symbol(checked.offset), checked.offset));
    case Fault::None: break;
  }
  std::vector<std::uint8_t> out(decoded_size(checked.body));
  decode_checked(text, checked.body, table, out.data());
  return out;
}

bool decode_into(std::string_view text, Config config, std::span<std::uint8_t> out) {
  const auto& table = table_for(config.alphabet);
  const auto checked = check(text, config, table);
  // The length is compared before anything is written, so `out` is untouched when this returns
  // false.
  if (checked.fault != Fault::None || decoded_size(checked.body) != out.size()) return false;
  decode_checked(text, checked.body, table, out.data());
  return true;
}

}  // namespace common::base64
