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
//
// TCP forwarding: the accept loop takes each stream the stack hands over, within an elastic
// connection limit that grows from 256 towards the ceiling and then holds new connections back,
// and one egress task per stream authorizes it, connects within 15 seconds and copies both ways.
//
//   co_spawn(executor, UserspaceGateway::tcp_capacity({.ceiling = limit, .memory_bytes = memory,
//            .dns_servers = servers, .listener = std::move(listener), .leases = check,
//            .cancel = gateway_token}), detached);
//
// Host loopback is never a destination: the connect refuses 127.0.0.0/8, ::1 and every
// IPv4-mapped IPv6 address before it opens a socket, and IPv6 sockets are IPv6-only, so a device
// cannot reach the host's own services (its administration page) through the gateway. Nor is
// any address of the host's interfaces a device's destination, TCP or UDP (the egress refuses it
// before connecting); the DNS servers the gateway's DNS address stands for may be.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/io_error.h"
#include "common/ip_network.h"
#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/rt/clock.h"
#include "common/rt/semaphore.h"
#include "common/unique_fd.h"
#include "ipstack/wire/address.h"
#include "ipstack_bridge/stack/ip_packet_stack.h"
#include "ipstack_bridge/tcp/runner.h"
#include "ipstack_bridge/tcp/stream.h"
#include "ipstack_bridge/udp.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/userspace_gateway/home_budget.h"
#include "mesh_vpn/userspace_gateway/mdns.h"

namespace mesh_vpn::userspace_gateway {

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

using SocketAddress = boost::asio::ip::tcp::endpoint;

// Asks the lease table whether the device at an address may still forward to a destination of
// this class (true: Internet); what it returns is held while the flow lives, nothing: refused.
using ForwardingCheck =
    std::function<boost::asio::awaitable<std::shared_ptr<void>>(common::ip_network::IpAddress, bool internet)>;

inline constexpr std::uint64_t kTcpInitialLimitCap = 256;

SocketAddress to_socket_address(const ipstack::wire::IpEndpoint& endpoint);
// Whether a connection to the destination counts as Internet traffic for the device's lease.
bool internet_destination(const SocketAddress& destination);
// The gateway's DNS address (10.77.0.1 or fd77:a7c1:5e3b::1, port 53) becomes every DNS server
// with port 53, in order; any other destination stays alone.
std::vector<SocketAddress> gateway_dns_targets(const SocketAddress& destination,
                                               const std::vector<common::ip_network::IpAddress>& servers);
// A DNS server's address as the gateway asks it: IPv6 without flow information or scope.
boost::asio::ip::address dns_server_address(const common::ip_network::IpAddress& server);
// 10.77.0.1 or fd77:a7c1:5e3b::1: the gateway's own DNS address.
bool is_gateway_dns_address(const boost::asio::ip::address& address);
// 127.0.0.0/8, ::1 and ::ffff:0:0/96: the host's own loopback, never an egress destination.
bool is_host_loopback(const boost::asio::ip::address& address);

// The elastic limit of forwarded TCP connections: starts at min(ceiling, 256), grows by
// max(64, limit / 2) whenever every permit is out, never past the ceiling, never shrinks. The
// semaphore is made with the whole ceiling and the permits of every later step are held back
// from the start; growing gives one step's permits back.
class TcpCapacity {
 public:
  explicit TcpCapacity(std::uint64_t ceiling);
  std::uint64_t initial() const { return initial_; }
  std::uint64_t limit() const { return limit_; }
  std::uint64_t ceiling() const { return ceiling_; }
  common::rt::Semaphore& permits() { return *permits_; }
  // Raises the limit by one step; false at the ceiling.
  bool grow();

 private:
  std::uint64_t ceiling_;
  std::uint64_t initial_;
  std::uint64_t limit_;
  std::shared_ptr<common::rt::Semaphore> permits_;
  std::deque<common::rt::Semaphore::Permit> held_back_;  // one per later step, in order
};

// The inputs of one forwarded TCP connection.
struct TcpEgressRequest {
  std::vector<SocketAddress> destinations;
  SocketAddress source;
  SocketAddress destination;
  ipstack_bridge::tcp::TcpStream stream;
  common::rt::Semaphore::Permit permit;
  ForwardingCheck leases;
  common::rt::CancellationToken cancel;
  bool internet_destination = false;
};

struct TcpCapacityInputs {
  std::uint64_t ceiling = 0;
  std::uint64_t memory_bytes = 0;
  std::vector<common::ip_network::IpAddress> dns_servers;
  ipstack_bridge::tcp::TcpListener listener;
  ForwardingCheck leases;
  common::rt::CancellationToken cancel;
};

// UDP through the gateway: a session per (source, destination), at most 512, each with a host
// socket connected to its destination and a queue of 64; it ends after 60 seconds without
// traffic either way. Replies reach the stack through one injection task. A query to the gateway's
// DNS address (port 53) goes to a DNS task instead, at most 32 at once.
inline constexpr std::chrono::seconds kUdpIdleTimeout{60};
using UdpReply = ipstack_bridge::udp::Datagram;  // source: the remote end; destination: the device
struct UdpSessionKey {
  ipstack::wire::IpEndpoint source;
  ipstack::wire::IpEndpoint destination;
  friend bool operator==(const UdpSessionKey&, const UdpSessionKey&) = default;
};
struct UdpSessionEnd {
  UdpSessionKey key;
  std::uint64_t number = 0;
};
// Whether the host can reach IPv6 destinations: set at the start, kept current by the watch.
using Ipv6EgressFlag = std::shared_ptr<std::atomic<bool>>;
// Binds a UDP socket to [::] and connects it to [2001:db8::1]:53, which sends nothing; true when
// the system has a route for it.
bool host_has_ipv6_route();

struct UdpSessionInputs {
  ipstack_bridge::udp::UdpDatagramReader reader;
  ipstack_bridge::udp::UdpDatagramWriter writer;
  std::vector<common::ip_network::IpAddress> dns_servers;
  ForwardingCheck leases;
  common::rt::CancellationToken cancel;
  std::uint16_t tunnel_mtu = 0;
  Ipv6EgressFlag ipv6_egress;  // none: taken as available
  std::shared_ptr<common::rt::Clock> clock;  // of the sessions' idle ends; none: the steady clock
  mdns::LocalLookup local_lookup;             // of names under "local"; none: the host's resolver
};

// One DNS query a device sent to the gateway's DNS address over UDP, with what its task needs.
// The permit is one of the 32 DNS query permits; it goes back when the task ends.
struct GatewayDnsQuery {
  ipstack_bridge::udp::Datagram datagram;
  common::rt::Semaphore::Permit permit;
  std::vector<common::ip_network::IpAddress> servers;
  common::rt::BoundedSender<UdpReply> responses;
  ForwardingCheck leases;
  common::rt::CancellationToken cancel;
  std::uint16_t tunnel_mtu = 0;
  Ipv6EgressFlag ipv6_egress;
  mdns::LocalLookup local_lookup;  // none: the host's resolver
};
inline constexpr std::chrono::seconds kDnsExchangeDeadline{5};

// What a run prepares once for forwarding: the gateway's DNS upstreams and the Home budget.
struct HomeForwardingPreparation {
  std::vector<common::ip_network::IpAddress> dns_servers;
  std::shared_ptr<home_budget::HomeBudget> budget;
};

// The gateway's ends of its mDNS bridge's two queues: the devices' mDNS queries towards the
// bridge, the bridge's answer packets back.
struct GatewayMdnsQueues {
  common::rt::BoundedSender<std::vector<std::uint8_t>> queries;
  common::rt::Receiver<std::vector<std::uint8_t>> answers;
};

// The gateway record of a run is also its packet device: the host loop writes each device packet
// into the stack (`ingress`), the packet-enqueue task reads what the stack sends back
// (`read_packet`). One reader and one writer at a time, each behind its own lock; every wait
// ends with `State` "userspace gateway cancelled" once the run's token is cancelled. With an mDNS
// bridge, a device's mDNS query goes to the bridge instead of the stack, and the bridge's answers
// are read beside the stack's packets.
struct UserspaceGateway {
  UserspaceGateway(common::rt::CancellationToken token, ipstack_bridge::stack::IpPacketStack stack,
                   std::optional<GatewayMdnsQueues> mdns = std::nullopt);
  UserspaceGateway(const UserspaceGateway&) = delete;
  UserspaceGateway& operator=(const UserspaceGateway&) = delete;

  // The next packet of the stack or the bridge; one above `buffer_size` bytes is dropped with
  // `Packet` "userspace stack produced {} bytes above packet buffer {}". The failures of
  // next_egress_packet.
  boost::asio::awaitable<common::Result<std::vector<std::uint8_t>, VpnError>> read_packet(std::uint64_t buffer_size);
  // The next packet of the stack or of the bridge (whichever has one; in turn at random when both
  // do); `State` "userspace stack egress closed" once the stack sends no more. A bridge that has
  // ended is no longer read.
  boost::asio::awaitable<common::Result<std::vector<std::uint8_t>, VpnError>> next_egress_packet();
  // An mDNS query (to the group, port 5353, QR clear): a copy onto the bridge's queue, waiting
  // while it is full; `State` "userspace gateway mDNS queue closed" once the bridge is gone. Any
  // other packet: a copy into the stack, waiting while its queue is full; `State` "userspace
  // stack ingress failed: {}" when the stack refuses it.
  boost::asio::awaitable<common::Result<void, VpnError>> ingress(std::span<const std::uint8_t> packet);
  // The same for a gateway tied to one device: an mDNS query onto the bridge's queue, any other
  // packet a copy into that device's `sink` (its writer is the only one) instead of the stack's.
  boost::asio::awaitable<common::Result<void, VpnError>> ingress_into(std::span<const std::uint8_t> packet,
                                                                      ipstack_bridge::stack::PacketSink& sink);

  // The DNS upstreams from the configured overrides (dns::configure_servers), then the Home
  // budget planned for 513 entries and 149,120 bytes of `memory_bytes`; the first failure.
  static common::Result<HomeForwardingPreparation, VpnError> prepare_home_forwarding(
      const std::vector<common::ip_network::IpAddress>& overrides, std::uint64_t memory_bytes);

  // A host TCP connection: refused at once for host loopback; CLOEXEC, SO_OOBINLINE 1 and, for
  // IPv6, IPV6_V6ONLY 1 before the non-blocking connect; TCP_NODELAY 1 once connected.
  static boost::asio::awaitable<common::Result<boost::asio::ip::tcp::socket, common::IoError>> connect_tcp(
      SocketAddress address);
  // Every candidate at once; the first connection wins, else the error of the last to fail
  // (EINVAL "no TCP egress destinations available" for none).
  static boost::asio::awaitable<common::Result<boost::asio::ip::tcp::socket, common::IoError>> connect_first(
      std::vector<SocketAddress> destinations);
  // One connection's task; its outcome shows only in DEBUG events ("TCP egress failed", "TCP
  // egress timed out", "TCP forwarding ended"). Run it on a strand.
  static boost::asio::awaitable<void> tcp_egress(TcpEgressRequest request);
  // The accept loop; ends with the token or the listener.
  static boost::asio::awaitable<void> tcp_capacity(TcpCapacityInputs inputs);
  // A UDP socket of the destination's family bound to port 0 and connected to it; refused for host
  // loopback like connect_tcp, IPv6-only for IPv6.
  static boost::asio::awaitable<common::Result<boost::asio::ip::udp::socket, common::IoError>> connect_udp_socket(
      boost::asio::ip::udp::endpoint destination);
  // The same socket as a descriptor of its own, non-blocking and close-on-exec, on no reactor.
  static common::Result<common::UniqueFd, common::IoError> connect_udp_fd(const boost::asio::ip::udp::endpoint& destination);
  // The UDP sessions task; ends with the token or when the stack's UDP queue closes.
  static boost::asio::awaitable<void> udp_sessions(UdpSessionInputs inputs);
  static boost::asio::awaitable<void> udp_egress(boost::asio::ip::udp::socket socket, UdpSessionKey key,
                                                 common::rt::Receiver<std::vector<std::uint8_t>> queue,
                                                 common::rt::BoundedSender<UdpReply> responses,
                                                 common::rt::BoundedSender<UdpSessionEnd> ends,
                                                 common::rt::CancellationToken cancel, std::uint64_t number,
                                                 std::shared_ptr<common::rt::Clock> clock = nullptr);
  static boost::asio::awaitable<void> inject_udp_responses(ipstack_bridge::udp::UdpDatagramWriter writer,
                                                           common::rt::CancellationToken cancel,
                                                           common::rt::Receiver<UdpReply> responses);

  // One query to one DNS server over a connected UDP socket: its first datagram, into a buffer of
  // tunnel_mtu - 48 bytes (at least 12), within 5 seconds of the send; ETIMEDOUT past them,
  // ECANCELED on the token, else the socket's error.
  static boost::asio::awaitable<common::Result<std::vector<std::uint8_t>, common::IoError>> dns_udp_exchange(
      boost::asio::ip::udp::endpoint server, std::vector<std::uint8_t> query, std::uint16_t tunnel_mtu,
      common::rt::CancellationToken cancel);
  // The query to every server (port 53) at once: the first answer with records, else the first
  // unusable response (truncated, a failure code), else the first negative one, else nothing.
  static boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> query_dns_servers(
      std::vector<common::ip_network::IpAddress> servers, std::vector<std::uint8_t> query, std::uint16_t tunnel_mtu,
      common::rt::CancellationToken cancel);
  // The same race over server socket addresses as they stand.
  static boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> query_dns_endpoints(
      std::vector<boost::asio::ip::udp::endpoint> servers, std::vector<std::uint8_t> query, std::uint16_t tunnel_mtu,
      common::rt::CancellationToken cancel);
  // The task of one DNS query to the gateway: without IPv6 egress an AAAA question gets its empty
  // answer at once, else the configured servers are asked; the answer goes back to the device
  // only while its lease still lets it forward.
  static boost::asio::awaitable<void> resolve_mdns_or_dns(GatewayDnsQuery query);

  // The first probe of IPv6 egress ("gateway IPv6 egress detected"), with the watch spawned on
  // `executor` until `cancel`.
  static Ipv6EgressFlag detect_ipv6_egress(common::rt::CancellationToken cancel,
                                           const boost::asio::any_io_executor& executor);
  // Every 10 seconds, the probe's answer into the flag; a change logs "gateway IPv6 egress
  // changed" with `available`. Ends with the token.
  static boost::asio::awaitable<void> watch_ipv6_egress(Ipv6EgressFlag flag, common::rt::CancellationToken token);
  // The same on an interval and probe of the caller's.
  static boost::asio::awaitable<void> watch_ipv6_egress_every(Ipv6EgressFlag flag, common::rt::CancellationToken token,
                                                              std::chrono::steady_clock::duration interval,
                                                              std::function<bool()> probe);

  // available_memory, then tcp_capacity_for_memory.
  static common::Result<TcpMemoryCapacity, VpnError> tcp_capacity_from_memory();
  static boost::asio::awaitable<void> run_stack(ipstack_bridge::tcp::TcpRunner runner, common::rt::CancellationToken token);

 private:
  boost::asio::awaitable<common::Result<void, VpnError>> queue_mdns_query(std::span<const std::uint8_t> packet);
  // Sends a copy of `packet` into `sink`, cancellable by the run's token.
  boost::asio::awaitable<common::Result<void, VpnError>> send_into(std::span<const std::uint8_t> packet,
                                                                   ipstack_bridge::stack::PacketSink& sink);

  common::rt::CancellationToken token_;
  common::rt::Semaphore egress_lock_{1};
  common::rt::Semaphore ingress_lock_{1};
  ipstack_bridge::stack::PacketSink sink_;
  ipstack_bridge::stack::PacketStream stream_;
  std::optional<common::rt::BoundedSender<std::vector<std::uint8_t>>> mdns_queries_;
  std::optional<common::rt::Receiver<std::vector<std::uint8_t>>> mdns_answers_;  // none once the bridge ended
};

}  // namespace mesh_vpn::userspace_gateway
