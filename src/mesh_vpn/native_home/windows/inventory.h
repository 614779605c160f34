// The Home environment of this computer as the native Home session compares it while it runs
// without Home routes: its local networks and the DNS servers of its interfaces. Taken on the
// runtime's blocking pool; no lock is held, unlike the home-setup inventory.
//
//   auto environment = co_await windows::run_inventory_worker(runtime, lister, tunnel_index);
//   if (environment) held = std::move(*environment);
#pragma once

#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/ip_network.h"
#include "common/result.h"
#include "common/rt/runtime.h"
#include "mesh_vpn/error.h"
#include "platform/network_interfaces.h"

namespace mesh_vpn::native_home::windows {

struct HomeEnvironmentInventory {
  // sorted, distinct (home_setup::home_inventory::local_networks)
  std::vector<common::ip_network::IpNetwork> networks;
  std::vector<common::ip_network::IpAddress> dns_servers;  // sorted, distinct
  friend bool operator==(const HomeEnvironmentInventory&, const HomeEnvironmentInventory&) = default;
};

// The inventory, taken on the calling thread: the interface list, then the local networks and
// the DNS servers of every interface that is neither loopback nor `excluded`, with the bounds
// and texts of home_inventory.
common::Result<HomeEnvironmentInventory, VpnError> environment_inventory(
    platform::network_interfaces::InterfaceLister& lister, std::optional<unsigned> excluded);

// environment_inventory on the blocking pool, awaited. Its result is passed on unchanged; a
// worker that throws or is dropped (the runtime shutting down) gives State "Home network
// inventory worker failed: " and what happened. `lister` must outlive the worker.
[[nodiscard]] boost::asio::awaitable<common::Result<HomeEnvironmentInventory, VpnError>> run_inventory_worker(
    common::rt::Runtime& runtime, platform::network_interfaces::InterfaceLister& lister,
    std::optional<unsigned> excluded);

}  // namespace mesh_vpn::native_home::windows
