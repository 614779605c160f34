#include "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.h"

#include <algorithm>
#include <tuple>

namespace mesh_vpn::userspace_gateway::home_forwarder {

using common::ip_network::IpNetwork;

HomeForwarderPolicy copy_home_policy(const config::HostHomePolicy& policy) {
  HomeForwarderPolicy copy;
  copy.display_name = policy.display_name;
  copy.selected_interface = policy.selected_interface;
  copy.approved_networks = policy.approved_networks;
  // An IPv4 address sorts before every IPv6 one.
  std::sort(copy.approved_networks.begin(), copy.approved_networks.end(), [](const IpNetwork& a, const IpNetwork& b) {
    return std::tie(a.address, a.prefix_length) < std::tie(b.address, b.prefix_length);
  });
  copy.strict_resolver = policy.strict_resolver;
  copy.generation = policy.generation;
  copy.allow_home_internet = policy.allow_home_internet;
  copy.loopback_resolver_explicitly_accepted = policy.loopback_resolver_explicitly_accepted;
  copy.approved_ranges = addresses::address_ranges_from_networks(copy.approved_networks);
  // The order of a range table: family, then first address.
  std::sort(copy.approved_ranges.begin(), copy.approved_ranges.end(),
            [](const addresses::AddressRange& a, const addresses::AddressRange& b) {
              return std::tie(a.ipv6, a.first, a.last) < std::tie(b.ipv6, b.first, b.last);
            });
  return copy;
}

}  // namespace mesh_vpn::userspace_gateway::home_forwarder
