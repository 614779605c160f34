// What a password-admitted session keeps of the accepted password: its keyed digest under the
// verifier's renewal key, and the verifier generation it was checked against. A Home lease holds
// it (client_leases.h); the Home admission decision compares an offered password with it.
#pragma once

#include <array>
#include <cstdint>

namespace mesh_vpn::admission {

struct PasswordGrant {
  std::array<std::uint8_t, 32> digest{};
  std::uint64_t verifier_generation = 0;
};

}  // namespace mesh_vpn::admission
