#include "mesh_vpn/home_setup/snapshot.h"

#include <exception>

#include "common/result.h"
#include "mesh_vpn/home_setup/detection.h"

namespace mesh_vpn::home_setup {
namespace {

using Inventory = common::Result<HomeNetworkInventory, HomeSetupError>;

HomeSetupError worker_failed(std::string what) { return inventory_worker_failed(std::move(what)); }

}  // namespace

HomeSetupError inventory_worker_failed(std::string what) {
  return HomeSetupError(HomeSetupError::Kind::InventoryFailed, "the inventory worker " + std::move(what));
}

std::mutex& setup_lock() {
  static auto* lock = new std::mutex;  // never destroyed: a worker may hold it while the process exits
  return *lock;
}

namespace {

// `keep` holds the lister while the job runs, when the caller shares it.
boost::asio::awaitable<Inventory> snapshot(common::rt::Runtime& runtime, platform::network_interfaces::InterfaceLister& lister,
                                           std::shared_ptr<platform::network_interfaces::InterfaceLister> keep) {
  // (The job is made outside the co_await: g++ 12 destroys a temporary argument inside a
  // co_await twice, and this one holds the lister.)
  auto job = runtime.spawn_blocking([&lister, keep]() -> Inventory {
    return under_setup_lock<HomeNetworkInventory>([&lister] { return network_inventory(lister); });
  });
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected(worker_failed("was cancelled before it ran"));
  co_return std::move(*done);
}

}  // namespace

boost::asio::awaitable<Inventory> inventory_snapshot(common::rt::Runtime& runtime,
                                                     platform::network_interfaces::InterfaceLister& lister) {
  return snapshot(runtime, lister, nullptr);
}

boost::asio::awaitable<Inventory> inventory_snapshot(common::rt::Runtime& runtime,
                                                     std::shared_ptr<platform::network_interfaces::InterfaceLister> lister) {
  auto& held = *lister;
  return snapshot(runtime, held, std::move(lister));
}

boost::asio::awaitable<Inventory> checked_inventory(common::rt::Runtime& runtime,
                                                    platform::network_interfaces::InterfaceLister& lister,
                                                    config::HostHomePolicy policy) {
  auto inventory = co_await inventory_snapshot(runtime, lister);
  if (!inventory) co_return inventory;
  if (auto ok = check_home_connection(policy, inventory->interfaces); !ok) co_return std::unexpected(ok.error());
  co_return inventory;
}

}  // namespace mesh_vpn::home_setup

namespace mesh_vpn::home_setup {

boost::asio::awaitable<Inventory> checked_inventory(common::rt::Runtime& runtime,
                                                    std::shared_ptr<platform::network_interfaces::InterfaceLister> lister,
                                                    config::HostHomePolicy policy) {
  // (The task made first: g++ 12 destroys a by-value argument inside a co_await twice.)
  auto snapshot = inventory_snapshot(runtime, std::move(lister));
  auto inventory = co_await std::move(snapshot);
  if (!inventory) co_return inventory;
  if (auto ok = check_home_connection(policy, inventory->interfaces); !ok) co_return std::unexpected(ok.error());
  co_return inventory;
}

}  // namespace mesh_vpn::home_setup
