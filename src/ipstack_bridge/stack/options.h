// StackOptions: the settings of one userspace TCP/IP stack instance, starting from
// default_options(); a stack that shares a TCP socket pool with other stacks takes its socket
// limit from its lease.
//
//   auto options = stack::default_options();
//   options.enable_udp = options.enable_tcp = true;
//   options.with_shared_tcp_pool(lease);                // tcp_socket_limit = the lease's per-lease maximum
//   auto limit = stack::effective_tcp_socket_limit(options);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/rt/clock.h"
#include "ipstack/wire/ip.h"
#include "ipstack_bridge/tcp/socket_pool.h"

namespace ipstack_bridge::stack {

// A predicate on (source, destination) of one incoming packet, both of one family: true lets it
// pass. Every filter of a stack must pass a packet.
using IpFilter = std::function<bool(const ipstack::wire::IpAddress& src, const ipstack::wire::IpAddress& dst)>;

// Passes a packet only when both addresses are unicast: IPv4 other than 0.0.0.0,
// 255.255.255.255 and 224.0.0.0/4; IPv6 other than :: and ff00::/8. Subnet broadcasts, 240/4,
// loopback and link-local addresses pass.
IpFilter unicast_only();

// Sizes of the per-connection staging buffers between a TCP socket and its stream.
struct TcpStaging {
  std::uint32_t receive_staging_bytes = 0;
  std::uint32_t send_staging_bytes = 0;
  friend bool operator==(const TcpStaging&, const TcpStaging&) = default;
};

struct StackOptions {
  std::vector<IpFilter> ip_filters{unicast_only()};  // empty: every well-formed packet passes
  std::size_t packet_queue_capacity = 1024;  // packets leaving the stack towards the device
  std::size_t udp_queue_capacity = 512;      // packets from the sink to the UDP part
  std::size_t tcp_queue_capacity = 512;      // TCP, ICMP and ICMPv6 packets to the TCP part
  std::size_t tcp_socket_limit = 512;        // most TCP sockets at once
  std::shared_ptr<tcp::socket_pool::TcpPoolLease> shared_tcp_pool;  // none: no shared pool
  std::optional<TcpStaging> tcp_staging;     // none: the staging sizes are the windows
  std::size_t device_mtu = 1504;
  std::uint32_t receive_window_bytes = 327'660;
  std::uint32_t send_window_bytes = 327'660;
  bool enable_udp = false;
  bool enable_tcp = false;
  bool enable_icmp = false;
  std::shared_ptr<common::rt::Clock> clock;  // the TCP part's time; none: the steady clock
  // The device side completes outgoing TCP checksums (a TUN with checksum offload): the stack
  // leaves them partial and marks each such packet (device::Packet::tcp_checksum_partial).
  bool device_completes_tcp_checksums = false;

  // Holds `lease` (letting go of an earlier one) and sets the socket limit to the per-lease
  // maximum of its pool.
  void with_shared_tcp_pool(std::shared_ptr<tcp::socket_pool::TcpPoolLease> lease);
};

StackOptions default_options();

// The userspace gateway's one stack: UDP and TCP without ICMP, queues of 512 (the TCP queue no
// more than the socket limit), the gateway's TCP capacity as the socket limit, windows of 393,216
// and 819,200 bytes, staging of 32,768 bytes each way and the configured MTU.
StackOptions gateway_options(std::size_t tcp_capacity, std::size_t device_mtu);

// The socket limit the stack's TCP part uses: tcp_socket_limit, lowered to the per-lease maximum
// of the shared pool when a lease is held and that maximum is smaller.
std::size_t effective_tcp_socket_limit(const StackOptions& options);

}  // namespace ipstack_bridge::stack
