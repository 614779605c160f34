/*
 * Turns a memory figure into limits for forwarding. The free memory read from the kernel, or a
 * figure the caller passes in, is divided by the cost of one TCP socket or given to the home
 * budget's plan. A failing step returns its error to the caller, and no default stands in for it.
 */
#include "mesh_vpn/userspace_gateway/gateway.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "mesh_vpn/userspace_gateway/dns.h"

namespace mesh_vpn::userspace_gateway {

common::Result<std::uint64_t, VpnError> available_memory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  // Each turn takes a name, a number and a unit, so a line of another shape before the wanted one
  // would shift the fields.
  while (meminfo >> key >> kib >> unit) {
    if (key == "MemAvailable:") {
      // The bound keeps the product within 64 bits; 2048 kB gives 2,097,152 bytes. Zero counts as
      // unknown.
      if (kib != 0 && kib <= std::numeric_limits<std::uint64_t>::max() / 1024) return kib * 1024;
      break;
    }
  }
  return std::unexpected(VpnError::state("cannot determine memory available for userspace forwarding"));
}

common::Result<TcpMemoryCapacity, VpnError> tcp_capacity_for_memory(std::uint64_t memory_bytes) {
  auto socket = home_budget::HomeBudget::tcp_socket_bytes();
  if (!socket) return std::unexpected(socket.error());
  const std::uint64_t reservation = *socket;
  // Sockets may take a quarter of the memory: with 1 GiB and a reservation of 1 MiB, 256 fit,
  // unless kGatewayMaxSockets is lower. The check below keeps the limit from being 0.
  const std::uint64_t budget = memory_bytes / 4;
  if (budget < reservation) {
    return std::unexpected(VpnError::state(
        fmt::format("detected memory {} bytes cannot cover a userspace TCP socket reservation of {} bytes within its "
                    "memory budget",
                    memory_bytes, reservation)));
  }
  return TcpMemoryCapacity{.socket_limit = std::min(budget / reservation, kGatewayMaxSockets),
                           .memory_bytes = memory_bytes};
}

common::Result<HomeForwardingPreparation, VpnError> UserspaceGateway::prepare_home_forwarding(
    const std::vector<common::ip_network::IpAddress>& overrides, std::uint64_t memory_bytes) {
  auto servers = dns::configure_servers(overrides);
  if (!servers) return std::unexpected(servers.error());
  auto budget = home_budget::HomeBudget::plan(513, 149'120, memory_bytes);
  if (!budget) return std::unexpected(budget.error());
  return HomeForwardingPreparation{.dns_servers = std::move(*servers), .budget = std::move(*budget)};
}

common::Result<TcpMemoryCapacity, VpnError> UserspaceGateway::tcp_capacity_from_memory() {
  auto memory = available_memory();
  if (!memory) return std::unexpected(memory.error());
  return tcp_capacity_for_memory(*memory);
}

}  // namespace mesh_vpn::userspace_gateway
