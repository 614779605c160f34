// Building one userspace stack instance from its options: the bounded queues that connect its
// parts, the packet sink and stream, the UDP part and what the TCP part is made from. The build
// is synchronous, does no I/O and spawns nothing.
//
//   auto options = stack::gateway_options(tcp_capacity, mtu);
//   auto handles = stack::build(std::move(options));    // "ICMP requires TCP", ...
//   if (!handles) return std::unexpected(handles.error());
//   auto [sink, stream] = std::move(handles->stack).split();
//   co_spawn(executor, tcp::run(std::move(handles->tcp->runner)), ...);   // nothing moves before
//
// Every queue is bounded, first-in first-out, with several senders and one receiver, and closes
// when its last sender goes. A refused build releases every queue it made and the lease.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/io_error.h"
#include "common/result.h"
#include "common/rt/channel.h"
#include "ipstack_bridge/device.h"
#include "ipstack_bridge/stack/ip_packet_stack.h"
#include "ipstack_bridge/stack/options.h"
#include "ipstack_bridge/tcp/runner.h"
#include "ipstack_bridge/udp.h"

namespace ipstack_bridge::stack {

// The socket limit becomes a counting semaphore's permits, whose largest count is 2^61 − 1.
inline constexpr std::size_t kMaxTcpSocketLimit = (std::size_t{1} << 61) - 1;

struct StackHandles {
  IpPacketStack stack;
  std::optional<udp::UdpDatagramSocket> udp;  // with enable_udp
  std::optional<tcp::TcpPart> tcp;            // with enable_tcp: the runner to spawn, the listener
};

// Invalid input (EINVAL), checked in this order: "TCP socket limit exceeds semaphore capacity"
// (before anything is made), "stack queue capacity must be nonzero" (a queue that would be made
// with 0 slots), "ICMP requires TCP", and with TCP on "TCP buffer capacity must be nonzero and
// addressable" for a window or staging size of 0; EADDRNOTAVAIL when the TCP part's routes
// cannot be made.
common::Result<StackHandles, common::IoError> build(StackOptions options);

}  // namespace ipstack_bridge::stack
