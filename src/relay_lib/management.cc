/*
 * Parses configured identity texts into keys, stopping at the first failure, and can then compare
 * the host key with the loaded one. Callers get either the whole set or one error text, never a
 * partly filled result.
 */
#include "relay_lib/management.h"

#include <algorithm>
#include <set>

#include "common/result.h"

namespace relay_lib::management {
namespace asymmetric = crypto::asymmetric;

common::Result<Identities, std::string> validate_identities(const IdentityTexts& config) {
  auto fail = [](const char* text) { return std::unexpected(std::string(text)); };
  // The count is checked before any key is parsed, so an oversized list costs no parsing. 32
  // entries pass, 33 fail.
  if (config.administrators.empty() || config.administrators.size() > kMaxAdministrators)
    return fail("management administrators must be nonempty and within the configured limit");
  auto host = asymmetric::parse_verifying_key(config.host_identity);
  if (!host) return fail("management host_identity is not a valid Ed25519 identity");
  Identities out{.host = *host, .administrators = {}};
  // Holds decoded bytes, so two spellings of one key would still collide. One signing identity may
  // appear with several different transports.
  std::set<std::array<std::uint8_t, 32>> transports;
  for (const auto& admin : config.administrators) {
    auto signing = asymmetric::parse_identity_bytes(admin.signing_identity);
    if (!signing) return fail("administrator signing identity is invalid");
    auto transport = asymmetric::parse_identity_bytes(admin.transport_identity);
    if (!transport) return fail("administrator transport identity is invalid");
    // A repeated pair repeats its transport identity too: one set covers both rules.
    if (!transports.insert(*transport).second) return fail("management administrator mappings must be unique and unambiguous");
    out.administrators.push_back({.signing = *signing, .transport = *transport});
  }
  return out;
}

common::Result<Identities, std::string> check_host_identity(const IdentityTexts& config,
                                                           std::span<const std::uint8_t, 32> host_public_key) {
  auto identities = validate_identities(config);
  if (!identities) return identities;
  // Runs after validation, so a malformed list is reported ahead of a key mismatch.
  if (!std::ranges::equal(identities->host.bytes(), host_public_key))
    return std::unexpected(std::string("management host_identity does not match the loaded host key"));
  return identities;
}

}  // namespace relay_lib::management
