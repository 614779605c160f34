// The multicast DNS scope of the home interface, read from the home network inventory: the
// selected interface's first IPv4 address and, when it has IPv6, its first IPv6 address with the
// interface's index as scope id. It is what a device's Home mDNS query sends from.
//
//   HomeMdns context{.scope = home_setup::mdns_scope::current_scope(lister, policy.selected_interface), ...};
//   auto scope = home_setup::mdns_scope::scope_of(inventory, adapters, selection);   // pure
//
// A failed inventory gives its error's text; an interface that is absent or no longer eligible
// gives "the selected interface is absent or no longer eligible". Reads of one source are
// serialized (each call enumerates the interfaces afresh).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "mesh_vpn/config/home_records.h"
#include "mesh_vpn/home_setup/inventory.h"
#include "mesh_vpn/userspace_gateway/home_mdns_scope.h"
#include "platform/network_interfaces.h"

namespace mesh_vpn::home_setup::mdns_scope {

common::Result<userspace_gateway::home_mdns::HomeMdnsScope, std::string> scope_of(
    const HomeNetworkInventory& inventory, const std::vector<platform::network_interfaces::Adapter>& adapters,
    const config::HomeInterfaceSelection& selection);

userspace_gateway::home_mdns::ScopeSource current_scope(
    std::shared_ptr<platform::network_interfaces::InterfaceLister> lister, config::HomeInterfaceSelection selection);

}  // namespace mesh_vpn::home_setup::mdns_scope
