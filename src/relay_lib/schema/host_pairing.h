// The host pairing message "VLHP": the rule set for a registration challenge of the product
// website, written in the relay schema's form. The host keeps no VLHP bytes and reads none.
//
//   if (!host_pairing::encode({.host_identity = id, .display_name = name, ...})) fail("invalid pairing API challenge");
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace relay_lib::schema::host_pairing {

struct Input {
  std::string_view host_identity;  // identity text, read leniently
  std::string_view display_name;
  std::string_view pin;            // empty, or four ASCII digits
  std::array<std::uint8_t, 16> registration_id{};
  std::array<std::uint8_t, 32> receipt_digest{};
  std::uint64_t expires_at = 0;
};

// The rules, in order: pin, registration id, display name length and characters, expiry, identity.
bool validate(const Input& input);
// The finished frame, or none when a rule fails.
std::optional<std::vector<std::uint8_t>> encode(const Input& input);
// At least 8 bytes with "VLHP" at bytes 4 to 7.
bool has_identifier(std::span<const std::uint8_t> bytes);

}  // namespace relay_lib::schema::host_pairing
