// Three small list rules: the approved identities of the Home device registry, the eligible
// connection candidates, and labelled diagnostics.
//
//   auto ids = registry::approved_identities(entries);            // approved, in key order
//   auto usable = connections::eligible(std::span(candidates));   // reason == 255
//   auto lines = diagnostics::labelled({{"relay-1", "timed out"}});   // "relay-1 (timed out)"
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace mesh_vpn::registry {

struct ApprovalEntry {
  std::string identity;
  bool approved = false;
};

inline std::vector<std::string> approved_identities(std::span<const ApprovalEntry> entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (e.approved) out.push_back(e.identity);
  return out;
}

}  // namespace mesh_vpn::registry

namespace mesh_vpn::connections {

inline constexpr std::uint8_t kNoReason = 255;

// The candidates whose `reason` byte is 255 (none), in list order.
template <typename Candidate>
std::vector<const Candidate*> eligible(std::span<const Candidate> candidates) {
  std::vector<const Candidate*> out;
  for (const auto& c : candidates)
    if (c.reason == kNoReason) out.push_back(&c);
  return out;
}

}  // namespace mesh_vpn::connections

namespace mesh_vpn::diagnostics {

inline std::vector<std::string> labelled(std::span<const std::pair<std::string, std::string>> pairs) {
  std::vector<std::string> out;
  for (const auto& [label, detail] : pairs) out.push_back(label + " (" + detail + ")");
  return out;
}

}  // namespace mesh_vpn::diagnostics
