// Small utilities of the VPN runtime: Unix time, label shortening, rotated file names, hex text.
//
//   abbreviate_label(identity_text);     // "abcdefghijklmn…uvwxyz12"
//   rotated_file_name("ostrevane-host.log", 3);   // "ostrevane-host.log.3"
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "mesh_vpn/error.h"

namespace mesh_vpn {

// Whole seconds since the Unix epoch; `State` "system clock invalid" before it.
std::expected<std::uint64_t, VpnError> unix_time_seconds();

// Up to 22 characters unchanged; longer: the first 14 characters, "…", the last 8.
std::string abbreviate_label(std::string_view text);

std::string rotated_file_name(std::string_view name, std::uint64_t number);

std::string lower_hex(std::span<const std::uint8_t> bytes);

}  // namespace mesh_vpn
