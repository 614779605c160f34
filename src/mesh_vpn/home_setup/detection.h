// Home-connection detection: choosing the one physical interface the host serves, its networks
// and its DNS resolver, building the Home policy from that choice, and the eligible candidates.
//
//   auto policy = home_setup::select_home_connection("Ostrevane Home", std::nullopt, {}, false, lister);
//   // policy->selected_interface.name() == "eth0", generation 1
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/ip_network.h"
#include "common/result.h"
#include "mesh_vpn/config/home_records.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/home_setup/inventory.h"
#include "platform/network_interfaces.h"

namespace mesh_vpn::home_setup {

// A connection candidate's reason byte when nothing excludes it.
inline constexpr std::uint8_t kNoReason = 255;

// The candidates whose `reason` byte is 255 (none), in list order.
template <typename Candidate>
std::vector<const Candidate*> eligible(std::span<const Candidate> candidates) {
  std::vector<const Candidate*> out;
  for (const auto& c : candidates)
    if (c.reason == kNoReason) out.push_back(&c);
  return out;
}

// Detects the home connection in `inventory`; `lister` answers only the default-interface
// question that settles a choice between several interfaces.
common::Result<config::HostHomePolicy, VpnError> detect_home_connection(
    const std::string& display_name, const std::optional<std::string>& requested_interface,
    std::span<const common::ip_network::IpAddress> dns_overrides, bool allow_home_internet,
    const HomeNetworkInventory& inventory, platform::network_interfaces::InterfaceLister& lister);

// Takes the inventory from `lister`, then detects.
common::Result<config::HostHomePolicy, VpnError> select_home_connection(
    const std::string& display_name, const std::optional<std::string>& requested_interface,
    std::span<const common::ip_network::IpAddress> dns_overrides, bool allow_home_internet,
    platform::network_interfaces::InterfaceLister& lister);

// The policy to store when the host starts: detection again, requesting the saved interface while
// it is present and eligible. A saved policy keeps its generation when nothing changed and gets
// the next one on any change ("Home policy generation is exhausted" past the largest).
common::Result<config::HostHomePolicy, VpnError> refresh_home_connection(
    const std::optional<config::HostHomePolicy>& saved, const std::string& display_name,
    std::span<const common::ip_network::IpAddress> dns_overrides, bool allow_home_internet,
    platform::network_interfaces::InterfaceLister& lister);

// `selected` as the successor of `saved`: it keeps the saved generation when it differs in no other
// field, and gets the next one otherwise ("Home policy generation is exhausted" past the largest).
common::Result<config::HostHomePolicy, VpnError> carry_generation(const config::HostHomePolicy& saved,
                                                                  config::HostHomePolicy selected);

// Whether a stored policy still describes its interface: InvalidPolicy (the policy itself),
// SelectedAbsent, IdentityChanged (another adapter under the name), NetworksChanged (a connected
// network that is not approved) or NotYetConnected (an approved network missing, or the
// interface no longer eligible).
common::Result<void, HomeSetupError> check_home_connection(const config::HostHomePolicy& policy,
                                                          std::span<const HomeInterfaceRecord> interfaces);

// The inventory's interfaces without its resolvers; "Home network setup failed: …" when the
// inventory cannot be taken. It blocks: asynchronous callers run it on the blocking pool.
common::Result<std::vector<HomeInterfaceRecord>, VpnError> list_home_interfaces(
    platform::network_interfaces::InterfaceLister& lister);

// The home resolver of an interface: its own resolver within its networks, else its own, else
// any resolver within its networks.
common::Result<mesh_vpn::config::SocketAddress, VpnError> resolver_of_interface(std::span<const HomeResolverRecord> resolvers,
                                                                         const HomeInterfaceRecord& interface);

// The interface with exactly this system name (binary search), or SelectedAbsent.
common::Result<const HomeInterfaceRecord*, HomeSetupError> find_interface(std::span<const HomeInterfaceRecord> interfaces,
                                                                         const std::string& system_name);

}  // namespace mesh_vpn::home_setup
