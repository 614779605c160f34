#include "mesh_vpn/kernel_gateway/windows/network.h"

namespace mesh_vpn::kernel_gateway::windows::network {

VpnError start_error(const std::error_code& error) {
  return VpnError::kernel_forwarding({KernelForwardingError::Kind::WindowsNativeUnavailable,
                                      "cannot start Windows network management: " + error.message()});
}

boost::asio::awaitable<common::Result<void, VpnError>> watch_lease_cleanup(ForwardingLease& lease) {
  std::unique_ptr<CleanupWatcher> watcher = std::move(lease.watcher);
  lease.watcher.reset();
  if (!watcher) {
    co_return std::unexpected(VpnError::kernel_forwarding(
        {KernelForwardingError::Kind::WindowsCleanup, "native forwarding lease lost its cleanup watcher"}));
  }
  auto waited = co_await watcher->wait();
  if (waited) co_return waited;
  (void)watcher->terminate();
  co_return waited;
}

}  // namespace mesh_vpn::kernel_gateway::windows::network
