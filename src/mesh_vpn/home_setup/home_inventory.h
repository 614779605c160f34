// The machine's own networks, taken before Home routes are activated so that no Home route
// overlaps a network this computer already reaches: the interface list and the local networks
// (the interfaces' own networks and the routing table's destinations), each bounded.
//
//   auto interfaces = home_setup::home_inventory::list_interfaces(lister);
//   auto networks = home_setup::home_inventory::local_networks(lister, *interfaces, tunnel_index);
//   auto own = home_setup::home_inventory::interface_addresses((*interfaces)[0]);   // code 2 or 3 on bounds
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common/ip_network.h"
#include "common/result.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/home_setup/inventory.h"
#include "platform/network_interfaces.h"

namespace mesh_vpn::home_setup::home_inventory {

inline constexpr std::size_t kMaxInterfaces = 16;
inline constexpr std::size_t kMaxAddresses = 32;  // IPv4 and IPv6 of one interface together
inline constexpr std::size_t kMaxRoutes = 4096;

// Every adapter the lister reports, in its order. None (also what a failed listing gives) or more
// than 16: Config "Home interface inventory is unavailable or exceeds its limit".
common::Result<std::vector<platform::network_interfaces::Adapter>, VpnError> list_interfaces(
    platform::network_interfaces::InterfaceLister& lister);

// The networks of every address of the interfaces that are neither loopback nor `excluded`, and
// the destinations of the routing table (default routes, routes on `excluded` and loopback
// networks left out), with host bits cleared, sorted (IPv4 first, then address, then prefix) and
// distinct. An interface with more than 32 addresses: Config "Home interface address inventory
// exceeds its limit"; more than 4,096 routes: Route "Home route inventory exceeds its limit"; a
// routing table that cannot be read: Route with the system's text.
common::Result<std::vector<common::ip_network::IpNetwork>, VpnError> local_networks(
    platform::network_interfaces::InterfaceLister& lister,
    std::span<const platform::network_interfaces::Adapter> interfaces, std::optional<unsigned> excluded);

// The usable addresses of one interface and its connected networks (as the home-connection
// inventory collects them), without a host network (/32, /128) that lies inside another of its
// networks. More than 32 addresses: AddressBound (2); more than 64 networks: NetworkBound (3).
common::Result<home_setup::InterfaceAddresses, home_setup::HomeSetupError> interface_addresses(
    const platform::network_interfaces::Adapter& interface);

}  // namespace mesh_vpn::home_setup::home_inventory
