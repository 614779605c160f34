#include "mesh_vpn/native_home/windows/inventory.h"

#include <algorithm>
#include <exception>
#include <string>

#include "common/result.h"
#include "mesh_vpn/home_setup/home_inventory.h"
#include "mesh_vpn/home_setup/inventory.h"

namespace mesh_vpn::native_home::windows {
namespace {

using Inventory = common::Result<HomeEnvironmentInventory, VpnError>;

VpnError worker_failed(std::string_view what) {
  return VpnError::state("Home network inventory worker failed: " + std::string(what));
}

}  // namespace

Inventory environment_inventory(platform::network_interfaces::InterfaceLister& lister, std::optional<unsigned> excluded) {
  auto interfaces = home_setup::home_inventory::list_interfaces(lister);
  if (!interfaces) return std::unexpected(interfaces.error());
  auto networks = home_setup::home_inventory::local_networks(lister, *interfaces, excluded);
  if (!networks) return std::unexpected(networks.error());
  HomeEnvironmentInventory inventory{std::move(*networks), {}};
  for (const auto& adapter : *interfaces) {
    if (adapter.loopback || (excluded && adapter.index == *excluded)) continue;
    for (const auto& server : adapter.dns_servers) inventory.dns_servers.push_back(home_setup::to_address(server));
  }
  // Every interface without servers of its own lists the system's: one entry each.
  auto& servers = inventory.dns_servers;
  std::sort(servers.begin(), servers.end());
  servers.erase(std::unique(servers.begin(), servers.end()), servers.end());
  return inventory;
}

boost::asio::awaitable<Inventory> run_inventory_worker(common::rt::Runtime& runtime,
                                                       platform::network_interfaces::InterfaceLister& lister,
                                                       std::optional<unsigned> excluded) {
  auto done = co_await runtime.spawn_blocking([&lister, excluded]() -> Inventory {
    try {
      return environment_inventory(lister, excluded);
    } catch (const std::exception& e) {
      return std::unexpected(worker_failed(e.what()));
    } catch (...) {
      return std::unexpected(worker_failed("an unknown exception"));
    }
  });
  if (!done) co_return std::unexpected(worker_failed("cancelled before it ran"));
  co_return std::move(*done);
}

}  // namespace mesh_vpn::native_home::windows
