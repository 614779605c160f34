// The multicast DNS scope of the home interface: the interface's first IPv4 address (its
// inventory addresses are sorted, so the lowest) and its first link-scope IPv6 address with the
// interface's index as scope id. It is what a device's Home mDNS query sends from.
//
//   auto table = home_setup::mdns_scope::discover(inventory.interfaces, adapters);   // pure
//   HomeMdns context{.scope = home_setup::mdns_scope::current_scope(runtime, lister, policy), ...};
//
// `current_scope` answers from the home-setup cache (setup_cache.h) while the cache's network
// watch reports no change: a repeat enumerates nothing. The table is built only from an inventory
// that still matches the machine: one eligible interface that changed without a signal yet fails
// the whole discovery.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/config/home_records.h"
#include "mesh_vpn/home_setup/inventory.h"
#include "mesh_vpn/userspace_gateway/home_mdns_scope.h"
#include "platform/network_interfaces.h"

namespace mesh_vpn::home_setup {
struct SetupCache;
}

namespace mesh_vpn::home_setup::mdns_scope {

using userspace_gateway::home_mdns::HomeMdnsScope;
// The scopes of the eligible inventory interfaces, by system name.
using ScopeTable = std::map<std::string, HomeMdnsScope>;

// For each listed adapter that is an eligible interface of `interfaces`: IdentityChanged when its
// hardware address is not the selection's, NetworksChanged when its addresses or connected
// networks are not the inventory's or it is not up; else its scope.
common::Result<ScopeTable, HomeSetupError> discover(const std::vector<HomeInterfaceRecord>& interfaces,
                                                    const std::vector<platform::network_interfaces::Adapter>& adapters);

// The scope of `selection` in a fresh discovery; the error's text on failure, SelectedAbsent's when
// the selection is not an eligible interface of the inventory.
common::Result<HomeMdnsScope, std::string> scope_of(const HomeNetworkInventory& inventory,
                                                    const std::vector<platform::network_interfaces::Adapter>& adapters,
                                                    const config::HomeInterfaceSelection& selection);

// The scope of the policy's interface under the home-setup lock, on `runtime`'s blocking pool (on
// the calling thread without one): the cached inventory and table while the cache's watch reports
// no change, else a fresh inventory; the policy checked against it (SelectedAbsent,
// IdentityChanged, NetworksChanged, NotYetConnected, InvalidPolicy); "network inventory failed:
// Home multicast DNS requires interface change notifications" without a working watch; the table
// discovered once per inventory. A failed discovery caches nothing. The source's errors are
// their display texts.
common::Result<HomeMdnsScope, HomeSetupError> cached_scope(platform::network_interfaces::InterfaceLister& lister,
                                                           const config::HostHomePolicy& policy, SetupCache& cache);
userspace_gateway::home_mdns::ScopeSource current_scope(common::rt::Runtime* runtime,
                                                        std::shared_ptr<platform::network_interfaces::InterfaceLister> lister,
                                                        config::HostHomePolicy policy,
                                                        std::shared_ptr<SetupCache> cache = nullptr);

}  // namespace mesh_vpn::home_setup::mdns_scope
