// The Home forwarder's own copy of the Home policy: what a forwarder session needs of it, with
// its approved networks sorted and turned into address ranges once.
//
//   auto policy = home_forwarder::copy_home_policy(*config.home_host);
//   bool approved = addresses::range_table_contains(policy.approved_ranges, destination);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/ip_network.h"
#include "mesh_vpn/addresses.h"
#include "mesh_vpn/config/home_records.h"

namespace mesh_vpn::userspace_gateway::home_forwarder {

struct HomeForwarderPolicy {
  std::string display_name;
  config::HomeInterfaceSelection selected_interface;
  std::vector<common::ip_network::IpNetwork> approved_networks;  // ascending: IPv4 first, then address, then prefix
  config::SocketAddress strict_resolver;
  std::uint64_t generation = 0;
  bool allow_home_internet = false;
  bool loopback_resolver_explicitly_accepted = false;
  std::vector<addresses::AddressRange> approved_ranges;  // of the networks, sorted
};

HomeForwarderPolicy copy_home_policy(const config::HostHomePolicy& policy);

}  // namespace mesh_vpn::userspace_gateway::home_forwarder
