// Management identities: the host identity and the administrators (a signing and a transport
// identity each) that may manage the host, validated once before they are used.
//
//   auto checked = management::check_host_identity({.host_identity = text, .administrators = admins}, host_key);
//   if (!checked) fail("VPN management configuration is invalid: " + checked.error());
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace relay_lib::management {

struct AdministratorTexts {
  std::string_view signing_identity;
  std::string_view transport_identity;
};
struct IdentityTexts {
  std::string_view host_identity;
  std::span<const AdministratorTexts> administrators;
};

inline constexpr std::size_t kMaxAdministrators = 32;

struct Administrator {
  std::array<std::uint8_t, 32> signing{};
  std::array<std::uint8_t, 32> transport{};
};
struct Identities {
  crypto::asymmetric::IdentityKey host;
  std::vector<Administrator> administrators;  // in configuration order
};

// 1 to 32 administrators, identities that read leniently, no pair twice and no transport identity
// in two pairs; the first failure's text.
common::Result<Identities, std::string> validate_identities(const IdentityTexts& config);
// The same, and the host identity must be the loaded host key.
common::Result<Identities, std::string> check_host_identity(const IdentityTexts& config,
                                                           std::span<const std::uint8_t, 32> host_public_key);

}  // namespace relay_lib::management
