#include "mesh_vpn/home_setup/mdns_scope.h"

#include "common/rt/semaphore.h"

namespace mesh_vpn::home_setup::mdns_scope {

namespace net = platform::network_interfaces;
using userspace_gateway::home_mdns::HomeMdnsScope;

common::Result<HomeMdnsScope, std::string> scope_of(const HomeNetworkInventory& inventory,
                                                    const std::vector<net::Adapter>& adapters,
                                                    const config::HomeInterfaceSelection& selection) {
  const auto absent = [] { return std::unexpected(HomeSetupError(HomeSetupError::Kind::SelectedAbsent).text()); };
  const HomeInterfaceRecord* record = nullptr;
  for (const auto& r : inventory.interfaces) {
    if (r.selection == selection) record = &r;
  }
  if (!record || !record->eligible) return absent();
  unsigned index = 0;
  for (const auto& a : adapters) {
    if (a.name == record->system_name()) index = a.index;
  }
  if (index == 0) return absent();
  HomeMdnsScope scope;
  for (const auto& address : record->addresses) {
    if (address.is_v4() && !scope.ipv4) scope.ipv4 = address.to_v4().to_bytes();
    if (address.is_v6() && !scope.ipv6) {
      scope.ipv6 = HomeMdnsScope::Ipv6{.address = address.to_v6().to_bytes(), .flow_label = 0, .scope_id = index, .port = 0};
    }
  }
  return scope;
}

userspace_gateway::home_mdns::ScopeSource current_scope(std::shared_ptr<net::InterfaceLister> lister,
                                                        config::HomeInterfaceSelection selection) {
  auto reads = std::make_shared<common::rt::Semaphore>(1);
  return [lister = std::move(lister), selection = std::move(selection),
          reads]() -> boost::asio::awaitable<common::Result<HomeMdnsScope, std::string>> {
    auto permit = co_await reads->acquire();
    if (!permit) co_return std::unexpected(HomeSetupError(HomeSetupError::Kind::InventoryFailed, "scope reads ended").text());
    auto inventory = network_inventory(*lister);
    if (!inventory) co_return std::unexpected(inventory.error().text());
    auto adapters = lister->list_adapters();
    if (!adapters) co_return std::unexpected(HomeSetupError(HomeSetupError::Kind::InventoryFailed, adapters.error().full_text()).text());
    co_return scope_of(*inventory, *adapters, selection);
  };
}

}  // namespace mesh_vpn::home_setup::mdns_scope
