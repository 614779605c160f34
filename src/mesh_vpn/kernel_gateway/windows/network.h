// Failures of the Windows network-management commands that the kernel forwarding runs, and the
// release of a native forwarding lease through its crash-cleanup watcher.
//
//   return std::unexpected(windows::network::start_error(std::error_code(errno, std::system_category())));
//   auto released = co_await windows::network::watch_lease_cleanup(lease);
#pragma once

#include <memory>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::kernel_gateway::windows::network {

// The management process could not be started: `KernelForwarding`, Windows native host
// forwarding unavailable, "cannot start Windows network management: <the system's text>".
VpnError start_error(const std::error_code& error);

// The crash-cleanup watcher of a native forwarding lease: the process that releases the lease's
// network changes when asked, or after a crash of the host.
class CleanupWatcher {
 public:
  virtual ~CleanupWatcher() = default;
  // Asks the watcher to release and waits for it to finish.
  virtual boost::asio::awaitable<common::Result<void, VpnError>> wait() = 0;
  virtual common::Result<void, VpnError> terminate() = 0;
};

// The host's hold on the native forwarding changes; its watcher can be taken once.
struct ForwardingLease {
  std::unique_ptr<CleanupWatcher> watcher;
};

// Releases the lease through its watcher: the Windows cleanup failure "native forwarding lease
// lost its cleanup watcher" when it was already taken; a failed wait terminates the watcher and
// is returned (a failed termination is not: the wait's failure is what the caller must see).
boost::asio::awaitable<common::Result<void, VpnError>> watch_lease_cleanup(ForwardingLease& lease);

}  // namespace mesh_vpn::kernel_gateway::windows::network
