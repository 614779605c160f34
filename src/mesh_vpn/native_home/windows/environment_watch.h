// The watch of the Home environment while the native Home session runs without Home routes: after
// each burst of network changes the environment is inspected again and compared with the one the
// session decided on; the watch ends at the first change that matters.
//
//   auto ended = co_await windows::watch_environment(watch, held, {.runtime = &runtime, .lister = &lister});
//   // a change summary (logged), HomeReadmissionRequired after a failed inspection, or the watch's error
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/native_home/session.h"
#include "mesh_vpn/native_home/windows/inventory.h"
#include "mesh_vpn/native_home/windows/watch.h"
#include "platform/network_interfaces.h"

namespace mesh_vpn::native_home::windows {

// Where a new inventory comes from (run_inventory_worker); both outlive the watch.
struct InventoryInputs {
  common::rt::Runtime* runtime = nullptr;
  platform::network_interfaces::InterfaceLister* lister = nullptr;
  std::optional<unsigned> excluded = std::nullopt;
};

// Waits for the watch's next change signal, takes a new inventory and compares it with
// `previous` (session::compare_environment), until something changed: then the change is logged
// (session::log_environment_change) and returned. `Route` "Home DNS configuration watch stopped"
// once the watch failed; HomeReadmissionRequired when the inventory failed. An abort through the
// cancellation slot ends the wait.
boost::asio::awaitable<common::Result<session::EnvironmentChange, VpnError>> watch_environment(
    watch::NetworkWatch& watch, const HomeEnvironmentInventory& previous, InventoryInputs inputs);

}  // namespace mesh_vpn::native_home::windows
