/*
 * Keeps a stack's TCP socket limit in step with a shared pool lease: taking a lease overwrites the
 * limit, and the effective limit is the smaller of the two.
 */
#include "ipstack_bridge/stack.h"

#include <algorithm>

namespace ipstack_bridge::stack {

void StackOptions::with_shared_tcp_pool(std::shared_ptr<tcp::socket_pool::TcpPoolLease> lease) {
  if (lease) tcp_socket_limit = lease->per_lease_max();
  shared_tcp_pool = std::move(lease);
}

StackOptions default_options() { return StackOptions{}; }

std::size_t effective_tcp_socket_limit(const StackOptions& options) {
  if (!options.shared_tcp_pool) return options.tcp_socket_limit;
  return std::min(options.tcp_socket_limit, options.shared_tcp_pool->per_lease_max());
}

}  // namespace ipstack_bridge::stack
