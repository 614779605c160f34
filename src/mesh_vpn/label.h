// Labels for status texts and log records: identity texts and display names shortened so that
// they stay readable in one line.
//
//   abbreviate_label(identity_text);     // "abcdefghijklmn…uvwxyz12"
#pragma once

#include <string>
#include <string_view>

namespace mesh_vpn::label {

// Up to 22 characters unchanged; longer: the first 14 characters, "…", the last 8.
std::string abbreviate_label(std::string_view text);

}  // namespace mesh_vpn::label
