// The home-setup cache: the last home network inventory and the multicast DNS scopes computed
// from it, with the network change watch that tells whether they may be stale. The preflight's
// waits and the Home mDNS sockets share it; the home-setup lock (snapshot.h) guards it.
//
//   auto inventory = co_await home_setup::cached_inventory(runtime, lister, home_setup::process_cache());
//
// While the watch has signalled no change, an inventory is taken from the cache instead of
// enumerating the machine again; a change (or a watch that just opened or failed) discards the
// inventory and the scopes together.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/home_setup/inventory.h"
#include "mesh_vpn/home_setup/mdns_scope.h"
#include "mesh_vpn/native_home/windows/watch.h"
#include "platform/network_interfaces.h"

namespace mesh_vpn::home_setup {

struct SetupCache {
  // What the cache's watch watches besides links, addresses and routes.
  std::vector<std::filesystem::path> resolver_files = platform::network_watch::default_resolver_files();
  native_home::windows::watch::WatchSlot watch;
  std::shared_ptr<const HomeNetworkInventory> inventory;
  std::shared_ptr<const mdns_scope::ScopeTable> scopes;  // belongs to `inventory`
};

// The process's cache; it lives as long as the process.
std::shared_ptr<SetupCache> process_cache();

// Under the home-setup lock (the caller holds it): the cached inventory when the watch reports no
// change, else a fresh one, kept when the slot holds a watch.
common::Result<std::shared_ptr<const HomeNetworkInventory>, HomeSetupError> cached_inventory_locked(
    platform::network_interfaces::InterfaceLister& lister, SetupCache& cache);

// The same on the blocking pool, the lock taken there; a worker that throws or is dropped gives
// InventoryFailed.
boost::asio::awaitable<common::Result<std::shared_ptr<const HomeNetworkInventory>, HomeSetupError>> cached_inventory(
    common::rt::Runtime& runtime, std::shared_ptr<platform::network_interfaces::InterfaceLister> lister,
    std::shared_ptr<SetupCache> cache);

}  // namespace mesh_vpn::home_setup
