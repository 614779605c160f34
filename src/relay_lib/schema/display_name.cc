#include "relay_lib/schema/display_name.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "common/ip_network.h"
#include "common/result.h"
#include "common/unicode.h"
#include "common/utf8.h"

namespace relay_lib::schema {
namespace {

bool is_visible(UChar32 c) {
  if (c == 0x20) return true;
  constexpr std::uint32_t kAllowed = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_MASK(common::unicode::general_category(static_cast<char32_t>(c))) & kAllowed) != 0;
}

// The Unicode lower-case mapping of the text, in UTF-8. The full mappings are used (one character
// may become several); the context rule of the final sigma cannot change an ASCII substring.
std::string lower_case(const std::vector<char32_t>& chars) {
  std::u16string utf16;
  for (char32_t c : chars) {
    if (c <= 0xFFFF) {
      utf16.push_back(static_cast<char16_t>(c));
    } else {
      utf16.push_back(static_cast<char16_t>(U16_LEAD(c)));
      utf16.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  std::u16string lowered(utf16.size() * 3 + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t n = u_strToLower(lowered.data(), static_cast<std::int32_t>(lowered.size()), utf16.data(),
                                static_cast<std::int32_t>(utf16.size()), "", &status);
  if (U_FAILURE(status)) return {};
  lowered.resize(static_cast<std::size_t>(n));
  std::string out(lowered.size() * 3 + 1, '\0');
  std::int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &written, lowered.data(), n, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// A decimal prefix length: an optional "+", then digits that fit 32 bits.
std::optional<std::uint32_t> parse_prefix(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool is_mask(std::uint32_t bits) {
  std::uint32_t inverted = ~bits;
  bool ones_then_zeros = (inverted & (inverted + 1)) == 0;
  bool zeros_then_ones = (bits & (bits + 1)) == 0;
  return ones_then_zeros || zeros_then_ones;
}

bool is_token_separator(char32_t c) {
  switch (c) {
    case '[': case ']': case '(': case ')': case ',': case ';':
      return true;
    default:
      return common::utf8::is_white_space(c);
  }
}

}  // namespace

common::Result<void, InvalidDisplayName> validate_display_name(std::string_view name) {
  auto chars = common::utf8::code_points(name);
  if (!chars || chars->empty()) return std::unexpected(InvalidDisplayName{});
  if (common::utf8::is_white_space(chars->front()) || common::utf8::is_white_space(chars->back())) {
    return std::unexpected(InvalidDisplayName{});
  }
  if (chars->size() > 64) return std::unexpected(InvalidDisplayName{});
  for (char32_t c : *chars) {
    if (!is_visible(c)) return std::unexpected(InvalidDisplayName{});
  }
  std::string lowered = lower_case(*chars);
  if (lowered.empty()) return std::unexpected(InvalidDisplayName{});
  for (std::string_view banned : {"://", "password=", "passwd=", "secret=", "token=", "credential=", "private_key="}) {
    if (lowered.find(banned) != std::string::npos) return std::unexpected(InvalidDisplayName{});
  }
  if (display_name::contains_network_address(name)) return std::unexpected(InvalidDisplayName{});
  return {};
}

namespace display_name {

bool contains_network_address(std::string_view text) {
  if (!common::utf8::is_valid(text)) return false;
  auto check = [&](std::string_view token) {
    if (token.empty()) return false;
    if (parses_as_ip_network(token)) return true;
    auto colon = token.find(':');
    return colon != std::string_view::npos && parses_as_ip_network(token.substr(0, colon));
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto step = common::utf8::step(text, i);
    if (is_token_separator(step.scalar)) {
      if (check(text.substr(start, i - start))) return true;
      start = i + step.length;
    }
    i += step.length;
  }
  return check(text.substr(start));
}

bool parses_as_ip_network(std::string_view text) {
  std::string_view address = text;
  std::optional<std::string_view> prefix;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    address = text.substr(0, slash);
    prefix = text.substr(slash + 1);
    if (prefix->empty() || prefix->find('/') != std::string_view::npos) return false;
  }
  if (common::ip_network::parse_ipv4(address)) {
    if (!prefix) return true;
    if (auto length = parse_prefix(*prefix)) return *length <= 32;
    auto mask = common::ip_network::parse_ipv4(*prefix);
    return mask && is_mask(mask->to_uint());
  }
  if (auto percent = address.find('%'); percent != std::string_view::npos) {
    std::string_view zone = address.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string_view::npos) return false;
    address = address.substr(0, percent);
  }
  if (auto v6 = common::ip_network::parse_address(address); !v6 || !v6->is_v6()) return false;
  if (!prefix) return true;
  auto length = parse_prefix(*prefix);
  return length && *length <= 128;
}

}  // namespace display_name
}  // namespace relay_lib::schema
