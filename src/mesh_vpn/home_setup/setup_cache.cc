/*
 * Keeps one home inventory and reuses it until the network watch reports a change.
 * cached_inventory_locked does the work for a caller holding the home-setup lock; cached_inventory
 * takes that lock on a blocking worker and awaits the result.
 */
#include "mesh_vpn/home_setup/setup_cache.h"


#include "common/result.h"
#include "mesh_vpn/home_setup/snapshot.h"

namespace mesh_vpn::home_setup {

namespace {

using Cached = common::Result<std::shared_ptr<const HomeNetworkInventory>, HomeSetupError>;

}  // namespace

std::shared_ptr<SetupCache> process_cache() {
  // Never destroyed: a worker may still use it while the process exits.
  static auto* cache = new std::shared_ptr<SetupCache>(std::make_shared<SetupCache>());
  return *cache;
}

Cached cached_inventory_locked(platform::network_interfaces::InterfaceLister& lister, SetupCache& cache) {
  // The watch is reopened before the enumeration below, so a change during it can still be
  // signalled to the next call.
  const bool stale = native_home::windows::watch::reopen_network_watch(cache.watch, cache.resolver_files);
  if (!stale && cache.inventory) return cache.inventory;
  // Both are cleared before enumerating, so a failure leaves no old inventory behind and no scopes
  // without their inventory.
  cache.inventory.reset();
  cache.scopes.reset();
  auto fresh = network_inventory(lister);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  auto shared = std::make_shared<const HomeNetworkInventory>(std::move(*fresh));
  // Without a watch nothing would tell when the copy went stale.
  if (cache.watch) cache.inventory = shared;
  return shared;
}

boost::asio::awaitable<Cached> cached_inventory(common::rt::Runtime& runtime,
                                                std::shared_ptr<platform::network_interfaces::InterfaceLister> lister,
                                                std::shared_ptr<SetupCache> cache) {
  // The job shares ownership of lister and cache, so it can finish after the awaiting coroutine is
  // gone.
  auto job = runtime.spawn_blocking([lister, cache]() -> Cached {
    return under_setup_lock<std::shared_ptr<const HomeNetworkInventory>>(
        [&] { return cached_inventory_locked(*lister, *cache); });
  });
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected(inventory_worker_failed("was cancelled before it ran"));
  co_return std::move(*done);
}

}  // namespace mesh_vpn::home_setup
