#include "mesh_vpn/native_home/windows/environment_watch.h"

#include <utility>

#include "mesh_vpn/native_home/watch.h"

namespace mesh_vpn::native_home::windows {

boost::asio::awaitable<common::Result<session::EnvironmentChange, VpnError>> watch_environment(
    watch::NetworkWatch& watch, const HomeEnvironmentInventory& previous, InventoryInputs inputs) {
  for (;;) {
    if (auto woke = co_await native_home::watch::watch_dns_configuration(watch); !woke) {
      co_return std::unexpected(std::move(woke.error()));
    }
    auto current = co_await run_inventory_worker(*inputs.runtime, *inputs.lister, inputs.excluded);
    auto compared = session::compare_environment(previous, current);
    if (!compared) co_return std::unexpected(std::move(compared.error()));
    if (!*compared) continue;  // the same environment: the held inventory stays
    session::log_environment_change(**compared);
    co_return std::move(**compared);
  }
}

}  // namespace mesh_vpn::native_home::windows
