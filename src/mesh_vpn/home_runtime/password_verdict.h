// The outcome of checking one offered access password (verify_offered_password in
// password_access.h): limited by the attempt limiter (no verification ran), matched, or not.
#pragma once

#include <cstdint>

namespace mesh_vpn::home_runtime::password_access {

enum class PasswordVerdict : std::uint8_t { Limited, Matched, Mismatched };

}  // namespace mesh_vpn::home_runtime::password_access
