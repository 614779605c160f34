// The gateway's own operations around its userspace stack: how many TCP sockets the host's
// memory allows, and the task that drives the stack's runner.
//
//   auto capacity = UserspaceGateway::tcp_capacity_from_memory();   // {socket_limit, memory_bytes}
//   auto options = ipstack_bridge::stack::gateway_options(capacity->socket_limit, mtu);
//   co_spawn(executor, UserspaceGateway::run_stack(std::move(part.runner), gateway_token), detached);
//
// Each socket reserves its buffers' bookkeeping for an 819,200-byte send window plus 1,409,024
// bytes, and the sockets together may take a quarter of the memory, at most 50,000 of them.
// Cancelling the token drops the runner (the stack's TCP part stops, its streams are finished)
// and logs nothing; a runner that stops with an error is logged once, "userspace TCP/IP stack
// stopped" with `error`.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "ipstack_bridge/tcp/runner.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::userspace_gateway {

inline constexpr std::uint64_t kGatewaySocketReserve = 1'409'024;
inline constexpr std::uint64_t kGatewayMaxSockets = 50'000;

struct TcpMemoryCapacity {
  std::uint64_t socket_limit = 0;
  std::uint64_t memory_bytes = 0;
};

// The host's available physical memory (MemAvailable); `State` "cannot determine memory
// available for userspace forwarding" when there is no figure (or it is zero).
common::Result<std::uint64_t, VpnError> available_memory();

// The socket limit for `memory_bytes`, or `State` "detected memory {m} bytes cannot cover a
// userspace TCP socket reservation of {r} bytes within its memory budget".
common::Result<TcpMemoryCapacity, VpnError> tcp_capacity_for_memory(std::uint64_t memory_bytes);

struct UserspaceGateway {
  // available_memory, then tcp_capacity_for_memory.
  static common::Result<TcpMemoryCapacity, VpnError> tcp_capacity_from_memory();
  static boost::asio::awaitable<void> run_stack(ipstack_bridge::tcp::TcpRunner runner, common::rt::CancellationToken token);
};

}  // namespace mesh_vpn::userspace_gateway
