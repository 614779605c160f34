/*
 * Gathers, through the interface lister, the networks this computer already reaches, so they can
 * be compared with Home routes. The adapters from list_interfaces are meant to be passed on to
 * local_networks, which merges their address networks with the routing table's destinations into
 * one sorted, distinct list. Exceeding a bound fails the whole call; no list is ever cut short.
 */
#include "mesh_vpn/home_setup/home_inventory.h"

#include <algorithm>

#include "common/result.h"
#include "mesh_vpn/home_setup/inventory.h"

namespace mesh_vpn::home_setup::home_inventory {

using common::ip_network::IpNetwork;

namespace net = platform::network_interfaces;

common::Result<std::vector<net::Adapter>, VpnError> list_interfaces(net::InterfaceLister& lister) {
  auto adapters = lister.list_adapters();
  if (!adapters || adapters->empty() || adapters->size() > kMaxInterfaces) {
    return std::unexpected(VpnError::config("Home interface inventory is unavailable or exceeds its limit"));
  }
  return std::move(*adapters);
}

common::Result<std::vector<IpNetwork>, VpnError> local_networks(net::InterfaceLister& lister,
                                                              std::span<const net::Adapter> interfaces,
                                                              std::optional<unsigned> excluded) {
  std::vector<IpNetwork> networks;
  for (const auto& adapter : interfaces) {
    if (adapter.loopback || (excluded && adapter.index == *excluded)) continue;
    // Counts the raw addresses, before any filtering, so link-local ones use up the bound too.
    if (adapter.addresses.size() > kMaxAddresses) {
      return std::unexpected(VpnError::config("Home interface address inventory exceeds its limit"));
    }
    for (const auto& a : adapter.addresses) {
      networks.push_back(IpNetwork{home_setup::to_address(a.address), a.prefix}.masked());
    }
  }

  auto routes = lister.list_routes(kMaxRoutes);
  if (!routes) return std::unexpected(VpnError::route(routes.error().full_text()));
  if (routes->size() > kMaxRoutes) return std::unexpected(VpnError::route("Home route inventory exceeds its limit"));
  for (const auto& route : *routes) {
    // A default route contains every address of its family, so keeping one would make any Home
    // route appear to overlap.
    if (!route.destination || route.prefix == 0 || (excluded && route.interface_index == *excluded)) continue;
    IpNetwork network{home_setup::to_address(*route.destination), route.prefix};
    // Must come before masked(), which needs a prefix that fits the family: an IPv4 route with
    // prefix 33 ends the call here.
    if (route.prefix > network.max_prefix()) return std::unexpected(VpnError::route("invalid IP prefix length"));
    network = network.masked();
    const bool loopback = network.is_ipv4() ? network.address.to_v4().to_bytes()[0] == 127
                                            : network == IpNetwork{boost::asio::ip::address_v6::loopback(), 128};
    if (!loopback) networks.push_back(network);
  }
  std::sort(networks.begin(), networks.end(), home_setup::network_less);
  networks.erase(std::unique(networks.begin(), networks.end()), networks.end());
  return networks;
}

common::Result<home_setup::InterfaceAddresses, home_setup::HomeSetupError> interface_addresses(const net::Adapter& interface) {
  auto collected = home_setup::usable_interface_addresses(interface);
  // The predicate compares against this copy because erase_if moves elements of the original while
  // it runs.
  const std::vector<IpNetwork> all = collected.networks;
  std::erase_if(collected.networks, [&](const IpNetwork& n) {
    return n.prefix_length == n.max_prefix() &&
           std::any_of(all.begin(), all.end(), [&](const IpNetwork& other) { return other != n && other.contains(n.address); });
  });
  return home_setup::bound_interface_addresses(std::move(collected));
}

}  // namespace mesh_vpn::home_setup::home_inventory
