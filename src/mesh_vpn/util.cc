/*
 * Reads the clock and shapes short texts, with no state kept between calls.
 */
#include "mesh_vpn/util.h"

#include <vector>

#include "common/hex.h"
#include "common/time.h"

namespace mesh_vpn {

std::expected<std::uint64_t, VpnError> unix_time_seconds() {
  auto now = common::time::unix_time_seconds();
  if (!now) return std::unexpected(VpnError::state("system clock invalid"));
  return *now;
}

std::string abbreviate_label(std::string_view text) {
  // Byte offsets of each UTF-8 scalar's first byte.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte of the form 10xxxxxx continues a scalar, so cutting at a recorded offset never splits
    // a character.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) starts.push_back(i);
  }
  // With 23 starts, indexes 0 to 13 and 15 to 22 stay and the ellipsis replaces index 14.
  if (starts.size() <= 22) return std::string(text);
  std::string out(text.substr(0, starts[14]));
  out += "\u2026";
  out += text.substr(starts[starts.size() - 8]);
  return out;
}

std::string rotated_file_name(std::string_view name, std::uint64_t number) {
  return std::string(name) + "." + std::to_string(number);
}

std::string lower_hex(std::span<const std::uint8_t> bytes) { return common::hex::encode(bytes); }

}  // namespace mesh_vpn
