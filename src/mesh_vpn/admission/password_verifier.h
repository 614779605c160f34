// One installed access-password verifier, as the password access state (password_access.h) hands
// it out; a new install replaces it whole, and a verification already running keeps the handle it
// took.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace mesh_vpn::admission::password_access {

struct PasswordVerifier {
  std::shared_ptr<const std::string> verifier;  // the PHC text
  std::uint64_t generation = 0;                 // 0 for the first install into a state, then 1, ...
  std::array<std::uint8_t, 32> renewal_key{};   // fresh random bytes for this install only
};

}  // namespace mesh_vpn::admission::password_access
