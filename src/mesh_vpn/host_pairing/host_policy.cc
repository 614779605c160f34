#include "mesh_vpn/host_pairing/host_policy.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "mesh_vpn/host_pairing/documents.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace mesh_vpn::host_pairing::host_policy {

common::Result<std::string, VpnError> encode_report(const HostReport& report) {
  try {
    auto clients = nlohmann::ordered_json::array();
    for (const auto& client : report.approved_clients) {
      clients.push_back(nlohmann::ordered_json{{"identity", client.identity}, {"name", client.name}});
    }
    nlohmann::ordered_json body{{"display_name", report.display_name}, {"approved_clients", std::move(clients)}};
    return body.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(VpnError::state("cannot encode Ostrevane host report"));
  }
}

common::Result<HostPolicyResponse, VpnError> read_response(std::string_view body) {
  auto invalid = [] { return std::unexpected(VpnError::security("Ostrevane host policy is invalid")); };
  auto document = host_pairing::documents::read_object(body);
  if (!document) return invalid();
  HostPolicyResponse response;
  auto expires_at = host_pairing::documents::unsigned_member(*document, "expires_at");
  const auto* identities = host_pairing::documents::member(*document, "allowed_device_identities");
  const auto* pending = host_pairing::documents::member(*document, "pending_relays");
  if (!expires_at || !identities || !identities->is_array() || !pending || !pending->is_boolean()) return invalid();
  response.expires_at = *expires_at;
  for (const auto& identity : *identities) {
    if (!identity.is_string()) return invalid();
    response.allowed_device_identities.push_back(identity.get<std::string>());
  }
  response.pending_relays = pending->get<bool>();
  return response;
}

common::Result<HostPolicy, VpnError> validate(const HostPolicyResponse& response, std::uint64_t now_seconds,
                                             std::chrono::steady_clock::time_point now) {
  if (response.allowed_device_identities.size() > kMaxAllowedIdentities) {
    return std::unexpected(VpnError::security("Ostrevane host policy exceeds its limits"));
  }
  HostPolicy policy;
  // The lenient reading takes several texts of one key (padded, standard alphabet, with blanks):
  // duplicates are found on the keys, and the policy keeps each key's canonical text, the form
  // in which the device's own identity is compared with it.
  std::set<relay_lib::crypto::asymmetric::IdentityKey> keys;
  for (const auto& identity : response.allowed_device_identities) {
    auto key = relay_lib::crypto::asymmetric::parse_verifying_key(identity);
    if (!key) return std::unexpected(VpnError::security("Ostrevane host policy identity is invalid"));
    if (!keys.insert(*key).second) {
      return std::unexpected(VpnError::security("Ostrevane host policy contains duplicate identities"));
    }
    policy.allowed_identities.insert(key->text());
  }
  std::uint64_t remaining = response.expires_at > now_seconds ? response.expires_at - now_seconds : 0;
  auto lifetime = std::chrono::seconds(std::min<std::uint64_t>(remaining, kMaxPolicyLifetime.count()));
  if (now.time_since_epoch() > std::chrono::steady_clock::duration::max() - lifetime) {
    return std::unexpected(VpnError::security("Ostrevane host policy expiry is invalid"));
  }
  policy.deadline = now + lifetime;
  policy.pending = response.pending_relays;
  policy.in_force = !response.pending_relays && response.expires_at > now_seconds;
  return policy;
}

}  // namespace mesh_vpn::host_pairing::host_policy
