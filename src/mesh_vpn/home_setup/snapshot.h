// The home network inventory taken for asynchronous callers: the enumeration runs on the
// runtime's blocking pool, one at a time in the process, and a stored Home policy can be checked
// against the fresh inventory in one step.
//
//   auto inventory = co_await home_setup::inventory_snapshot(runtime, lister);
//   auto checked = co_await home_setup::checked_inventory(runtime, lister, policy);   // or 5 to 8, 12
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/config/home_records.h"
#include "mesh_vpn/home_setup/inventory.h"
#include "platform/network_interfaces.h"

namespace mesh_vpn::home_setup {

// The process-wide home-setup lock, held while an enumeration of the home-setup users runs so
// that at most one runs at a time. It is taken on blocking threads only, never on the runtime's
// workers; it lives as long as the process.
std::mutex& setup_lock();

// InventoryFailed "network inventory failed: the inventory worker " and what happened to it.
HomeSetupError inventory_worker_failed(std::string what);

// `job` (a blocking job of the home-setup users) under the home-setup lock; an exception it throws
// becomes InventoryFailed.
template <typename T, typename Job>
common::Result<T, HomeSetupError> under_setup_lock(Job&& job) {
  std::lock_guard hold(setup_lock());
  try {
    return job();
  } catch (const std::exception& e) {
    return std::unexpected(inventory_worker_failed(std::string("failed: ") + e.what()));
  } catch (...) {
    return std::unexpected(inventory_worker_failed("failed"));
  }
}

// The inventory, enumerated on the blocking pool under the home-setup lock. `lister` must stay
// alive until the enumeration has ended. A worker that throws or is dropped (the runtime shutting
// down) gives InventoryFailed with what happened.
boost::asio::awaitable<common::Result<HomeNetworkInventory, HomeSetupError>> inventory_snapshot(
    common::rt::Runtime& runtime, platform::network_interfaces::InterfaceLister& lister);

// The same with a shared lister, which the enumeration keeps alive: the caller may go first.
boost::asio::awaitable<common::Result<HomeNetworkInventory, HomeSetupError>> inventory_snapshot(
    common::rt::Runtime& runtime, std::shared_ptr<platform::network_interfaces::InterfaceLister> lister);

// inventory_snapshot, then check_home_connection of `policy` against its interfaces: the fresh
// inventory when the policy still holds, else the check's error (the inventory is dropped).
boost::asio::awaitable<common::Result<HomeNetworkInventory, HomeSetupError>> checked_inventory(
    common::rt::Runtime& runtime, platform::network_interfaces::InterfaceLister& lister,
    config::HostHomePolicy policy);
boost::asio::awaitable<common::Result<HomeNetworkInventory, HomeSetupError>> checked_inventory(
    common::rt::Runtime& runtime, std::shared_ptr<platform::network_interfaces::InterfaceLister> lister,
    config::HostHomePolicy policy);

}  // namespace mesh_vpn::home_setup
