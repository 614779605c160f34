// The gateway mDNS bridge: multicast DNS queries that the gateway's devices send (recognised in
// their packets by the gateway's ingress) are forwarded to the home network from a fresh host
// socket each, and every accepted answer comes back to the device as a whole IP/UDP packet whose
// source is the responder.
//
//   auto [queries, from_ingress] = common::rt::bounded_channel<std::vector<std::uint8_t>>(64);
//   co_spawn(executor, mdns::MdnsBridge::run({.queries = std::move(from_ingress), .outbound = packets,
//            .cancel = token, .packet_size_limit = mtu, .home = home}), detached);
//   if (mdns::parse_query_packet(packet)) (void)queries.try_send(packet);   // the ingress
//
// At most 32 queries are forwarded at once (a 33rd is dropped, WARN "mDNS query capacity
// reached"); each sends its payload once, waits 2 s for a first answer and 250 ms after each
// forwarded one, examines at most 64 datagrams and forwards at most 16 answers. Queries leave
// only through the home interface (its IPv4 address as IP_MULTICAST_IF, its index as
// IPV6_MULTICAST_IF) and answers are taken only from port 5353 and from sources the home side
// accepts; without a home interface of the query's family the query is not forwarded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/rt/semaphore.h"

namespace mesh_vpn::userspace_gateway::mdns {

using Packet = std::vector<std::uint8_t>;

inline constexpr std::size_t kBridgeCapacity = 32;
inline constexpr std::size_t kBridgeDatagrams = 64;
inline constexpr std::size_t kBridgeAnswers = 16;

// A device's mDNS query: its DNS payload, its source (address and UDP port) and its group
// destination (224.0.0.251:5353 or [ff02::fb]:5353).
struct MdnsQuery {
  Packet payload;
  boost::asio::ip::udp::endpoint source;
  boost::asio::ip::udp::endpoint destination;
};

// The query in an IPv4 or IPv6 (no extension headers) UDP packet to the mDNS group and port 5353
// with a whole DNS header and QR clear; nothing for anything else. Bytes behind the UDP length
// are not copied.
std::optional<MdnsQuery> parse_query_packet(std::span<const std::uint8_t> packet);

// The packet from `source` (the responder, port 5353 on the wire as its source) to `destination`
// (the device) carrying `payload`: TTL or hop limit 255, checksums filled in; nothing when the
// families differ or it does not fit a 16-bit length or `limit`.
std::optional<Packet> build_reply_packet(const boost::asio::ip::udp::endpoint& source,
                                         const boost::asio::ip::udp::endpoint& destination,
                                         std::span<const std::uint8_t> payload, std::uint16_t limit);

// Where queries leave and whose answers come back.
struct BridgeHome {
  std::optional<boost::asio::ip::address_v4> ipv4;  // the home interface's address
  std::optional<std::uint32_t> ipv6_index;          // the home interface's index
  std::function<bool(const boost::asio::ip::udp::endpoint&)> accepts_source;
};

struct MdnsBridge {
  common::rt::Receiver<Packet> queries;
  common::rt::BoundedSender<Packet> outbound;
  common::rt::CancellationToken cancel;
  std::uint16_t packet_size_limit = 0;
  BridgeHome home;

  // The bridge task: ends with the token or when every query sender is gone.
  static boost::asio::awaitable<void> run(MdnsBridge bridge);
  // One forwarding; the permit returns when it ends.
  static boost::asio::awaitable<void> forward_query(MdnsQuery query, common::rt::Semaphore::Permit permit,
                                                    common::rt::CancellationToken cancel,
                                                    common::rt::BoundedSender<Packet> outbound,
                                                    std::uint16_t packet_size_limit, BridgeHome home);
};

}  // namespace mesh_vpn::userspace_gateway::mdns
