// The host report that the host sends the product website (its approved devices) and the host
// policy it takes from the answer: the devices the website confirms, trusted for a short while.
//
//   auto body = host_pairing::host_policy::encode_report({display_name, clients});   // compact JSON, fixed order
//   auto response = host_pairing::host_policy::read_response(body);   // the answer's JSON
//   auto policy = host_pairing::host_policy::validate(*response, now_seconds, std::chrono::steady_clock::now());
//   if (!policy) refuse(policy.error());   // "Ostrevane host policy contains duplicate identities"
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::host_pairing::host_policy {

struct ApprovedClient {
  std::string identity;  // the device's identity text
  std::string name;      // its display name
};

struct HostReport {
  std::string display_name;
  std::vector<ApprovedClient> approved_clients;  // in the registry's order
};

// {"display_name":…,"approved_clients":[{"identity":…,"name":…},…]}; `State` "cannot encode
// Ostrevane host report" when a text cannot be written as JSON (not UTF-8).
common::Result<std::string, VpnError> encode_report(const HostReport& report);

// The members of the website's answer that the conversion reads.
struct HostPolicyResponse {
  std::uint64_t expires_at = 0;  // Unix seconds
  std::vector<std::string> allowed_device_identities;
  bool pending_relays = false;
};

// Reads the website's answer: `expires_at`, `allowed_device_identities` and `pending_relays`
// required, other members skipped, under the reading rules of the website's answers
// (host_pairing/documents.h). `Security` "Ostrevane host policy is invalid" otherwise.
common::Result<HostPolicyResponse, VpnError> read_response(std::string_view body);

inline constexpr std::size_t kMaxAllowedIdentities = 128;
inline constexpr std::chrono::seconds kMaxPolicyLifetime{85};

struct HostPolicy {
  std::set<std::string> allowed_identities;  // canonical identity texts, in byte order
  std::chrono::steady_clock::time_point deadline;
  bool pending = false;
  bool in_force = false;  // not pending and not yet expired
};

// Checks the answer (at most 128 identities, each an identity key text, no key twice in any of
// the texts it reads from; `Security` errors) and holds it until `now` plus its remaining validity
// at `now_seconds`, at most 85 s. The policy lists each key by its canonical text, whatever form
// the website wrote it in.
common::Result<HostPolicy, VpnError> validate(const HostPolicyResponse& response,
                                                           std::uint64_t now_seconds,
                                                           std::chrono::steady_clock::time_point now);

}  // namespace mesh_vpn::host_pairing::host_policy
