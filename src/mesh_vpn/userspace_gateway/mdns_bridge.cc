/*
 * Carries multicast DNS between raw device packets and real host sockets. The run loop takes
 * packets from a channel, parses each one and starts a detached forwarding for it, as long as a
 * permit is free and the home has an interface of that family. The forwarding sends the payload to
 * the group from its own socket, filters what comes back, wraps each accepted answer in new IP and
 * UDP headers and puts it on the outbound channel. One cancellation token ends the loop and the
 * waits of the forwardings.
 */
#include "mesh_vpn/userspace_gateway/mdns_bridge.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/io_error.h"
#include "common/log.h"
#include "common/rt/select.h"
#include "common/unique_fd.h"
#include "ipstack/wire/ip.h"
#include "ipstack/wire/udp.h"
#include "mesh_vpn/userspace_gateway/udp_socket.h"

namespace mesh_vpn::userspace_gateway::mdns {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr const char* kBridgeLog = "mesh_vpn::userspace_gateway::mdns";
constexpr std::uint16_t kMdnsPort = 5353;
constexpr std::array<std::uint8_t, 4> kGroupV4{224, 0, 0, 251};
constexpr std::array<std::uint8_t, 16> kGroupV6{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};

// Neither this nor put_u16 checks bounds: the caller must have made sure that at + 1 lies inside
// the span.
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((std::uint16_t{b[at]} << 8) | b[at + 1]);
}
void put_u16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// The Internet checksum: 16-bit words are added, carries folded back in and the result inverted. A
// sum of 0x1A2F3 folds to 0xA2F4 and gives 0x5D0B. The checksum field itself must still be zero
// when this runs.
std::uint16_t header_checksum(std::span<const std::uint8_t> header) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < header.size(); i += 2) sum += u16_at(header, i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

ipstack::wire::IpAddress wire_address(const asio::ip::address& a) {
  if (a.is_v4()) return ipstack::wire::Ipv4Address{a.to_v4().to_bytes()};
  return ipstack::wire::Ipv6Address{a.to_v6().to_bytes()};
}

bool unusable_source(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_unspecified() || a.to_v4().is_multicast();
  return a.to_v6().is_unspecified() || a.to_v6().is_multicast();
}

// An unconnected UDP socket on the unspecified address of the query's family, multicasting
// through the home interface. Linux reports no ICMP errors to an unconnected UDP socket (without
// IP_RECVERR), so there is nothing to switch off.
asio::awaitable<common::Result<asio::ip::udp::socket, common::IoError>> forwarding_socket(bool v6, const BridgeHome& home) {
  // The descriptor has an owner from the start, so the early returns below close it.
  common::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) co_return std::unexpected(common::IoError::last());
  bool ok = true;
  if (v6) {
    const int one = 1;
    // Index 0 would leave the choice of interface to the system; run drops IPv6 queries when the
    // home has no index, so they do not get this far.
    const unsigned index = home.ipv6_index.value_or(0);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    // The chain stops at the first failing call, so the error read below belongs to that call.
    // IPV6_V6ONLY has to be set before bind. The port stays zero, which makes the system pick a
    // free one.
    ok = ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0 &&
         ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) == 0 &&
         ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  } else {
    // Linux sends multicast with a TTL of 1 unless told otherwise.
    const unsigned char ttl = 255;
    in_addr interface{};
    // The address is read without a check: a caller must not come here with an IPv4 query and no
    // home IPv4 address. run sees to that.
    const auto bytes = home.ipv4->to_bytes();
    std::memcpy(&interface, bytes.data(), 4);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ok = ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
         ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) == 0 &&
         ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  }
  if (!ok) co_return std::unexpected(common::IoError::last());
  co_return adopt_udp_socket(co_await asio::this_coro::executor, std::move(fd), v6);
}

}  // namespace

std::optional<MdnsQuery> parse_query_packet(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  const std::uint8_t version = packet[0] >> 4;
  std::size_t udp_at = 0;
  asio::ip::udp::endpoint source;
  asio::ip::udp::endpoint destination;
  if (version == 4) {
    // 28 bytes are the shortest IPv4 header plus a UDP header, so the fixed offsets read below
    // exist. Protocol 17 is UDP.
    if (packet.size() < 28 || packet[9] != 17) return std::nullopt;
    if (!std::equal(kGroupV4.begin(), kGroupV4.end(), packet.begin() + 16)) return std::nullopt;
    // The header's own length and the total length bound the datagram; a fragment carries no
    // whole query, and a header shorter than 20 bytes would put the UDP header inside it.
    udp_at = std::size_t{packet[0] & 0x0Fu} * 4;
    const std::size_t total = u16_at(packet, 2);
    if (udp_at < 20 || total < udp_at || total > packet.size()) return std::nullopt;
    // The mask leaves out the don't-fragment bit: 0x4000 passes, 0x2000 (more fragments) does not.
    if ((u16_at(packet, 6) & 0x3FFFu) != 0) return std::nullopt;  // more fragments, or an offset
    // Bytes behind the IP datagram are cut off here, so the UDP length is later measured against
    // the datagram and not against the buffer.
    packet = packet.first(total);
    asio::ip::address_v4::bytes_type from{};
    std::copy_n(packet.begin() + 12, 4, from.begin());
    source.address(asio::ip::address_v4(from));
    destination = {asio::ip::address_v4(kGroupV4), kMdnsPort};
  } else if (version == 6) {
    // Byte 6 is the next header; asking for UDP right there turns away packets with extension
    // headers, so the UDP header sits at 40.
    if (packet.size() < 48 || packet[6] != 17) return std::nullopt;
    if (!std::equal(kGroupV6.begin(), kGroupV6.end(), packet.begin() + 24)) return std::nullopt;
    udp_at = 40;
    // Unlike IPv4's total length, the IPv6 length field does not count the 40-byte header.
    const std::size_t total = 40 + std::size_t{u16_at(packet, 4)};
    if (total > packet.size()) return std::nullopt;
    packet = packet.first(total);
    asio::ip::address_v6::bytes_type from{};
    std::copy_n(packet.begin() + 8, 16, from.begin());
    source.address(asio::ip::address_v6(from));
    destination = {asio::ip::address_v6(kGroupV6), kMdnsPort};
  } else {
    return std::nullopt;
  }
  const auto udp = packet.subspan(udp_at);
  // IPv4 options can leave too little room: a 28-byte packet with a 24-byte header has only 4
  // bytes for UDP.
  if (udp.size() < 8 || u16_at(udp, 2) != kMdnsPort) return std::nullopt;
  const std::size_t length = u16_at(udp, 4);
  // The UDP length counts its own 8-byte header, so 20 is the smallest accepted value, leaving the
  // 12 bytes of a DNS header.
  if (length < 8 || length > udp.size() || length - 8 < 12) return std::nullopt;
  const auto payload = udp.subspan(8, length - 8);
  if ((payload[2] & 0x80) != 0) return std::nullopt;  // a response, not a query
  source.port(u16_at(udp, 0));
  return MdnsQuery{.payload = Packet(payload.begin(), payload.end()), .source = source, .destination = destination};
}

std::optional<Packet> build_reply_packet(const asio::ip::udp::endpoint& source, const asio::ip::udp::endpoint& destination,
                                         std::span<const std::uint8_t> payload, std::uint16_t limit) {
  const bool v4 = source.address().is_v4();
  if (v4 != destination.address().is_v4()) return std::nullopt;
  const std::size_t ip_header = v4 ? 20 : 40;
  // The largest payloads let through, 65,507 for IPv4 and 65,487 for IPv6, both make a packet of
  // 65,535 bytes, the most a 16-bit limit can allow.
  if (payload.size() >= (v4 ? 65'508u : 65'488u)) return std::nullopt;
  const std::size_t total = ip_header + 8 + payload.size();
  if (total > limit) return std::nullopt;
  // The packet starts zeroed, so header fields not written below, such as the IPv4 identification
  // and fragment bits, are zero.
  Packet packet(total, 0);
  std::span<std::uint8_t> out(packet);
  if (v4) {
    out[0] = 0x45;
    put_u16(out, 2, static_cast<std::uint16_t>(total));
    out[8] = 255;
    out[9] = 17;
    const auto from = source.address().to_v4().to_bytes();
    const auto to = destination.address().to_v4().to_bytes();
    std::copy(from.begin(), from.end(), out.begin() + 12);
    std::copy(to.begin(), to.end(), out.begin() + 16);
    // Comes last because the sum covers the fields written above; its own two bytes are still zero
    // at this point.
    put_u16(out, 10, header_checksum(out.first(20)));
  } else {
    out[0] = 0x60;
    put_u16(out, 4, static_cast<std::uint16_t>(payload.size() + 8));
    out[6] = 17;
    out[7] = 255;
    const auto from = source.address().to_v6().to_bytes();
    const auto to = destination.address().to_v6().to_bytes();
    std::copy(from.begin(), from.end(), out.begin() + 8);
    std::copy(to.begin(), to.end(), out.begin() + 24);
  }
  // The source port is fixed at 5353; the port in the source endpoint is not used.
  const ipstack::wire::UdpRepr udp{.src_port = kMdnsPort, .dst_port = destination.port()};
  // The addresses are needed because the UDP checksum also covers a pseudo header made from them.
  udp.emit(out.subspan(ip_header), wire_address(source.address()), wire_address(destination.address()), payload,
           ipstack::wire::ChecksumModes{});
  return packet;
}

// Parameters are taken by value because the coroutine runs detached and outlives the loop pass in
// run that started it.
asio::awaitable<void> MdnsBridge::forward_query(MdnsQuery query, common::rt::Semaphore::Permit permit,
                                                common::rt::CancellationToken cancel, common::rt::BoundedSender<Packet> outbound,
                                                std::uint16_t packet_size_limit, BridgeHome home) {
  (void)permit;  // held until the forwarding ends
  const bool v6 = query.destination.address().is_v6();
  auto socket = co_await forwarding_socket(v6, home);
  if (!socket) {
    common::log::debug(kBridgeLog, "mDNS query forwarding ended", {{"error", socket.error().text()}});
    co_return;
  }
  asio::ip::udp::endpoint group = query.destination;
  // The parsed group carries no scope, and a link-local multicast address needs one to name its
  // link.
  if (v6) group = {asio::ip::address_v6(kGroupV6, home.ipv6_index.value_or(0)), kMdnsPort};
  auto [send_error, sent] = co_await socket->async_send_to(asio::buffer(query.payload), group,
                                                           asio::as_tuple(asio::use_awaitable));
  if (send_error) {
    common::log::debug(kBridgeLog, "mDNS query forwarding ended",
                       {{"error", common::IoError(send_error.value()).text()}});
    co_return;
  }
  const std::uint8_t id[2] = {query.payload[0], query.payload[1]};
  // A datagram that fills this buffer, and so may have been cut short, is never forwarded: with
  // the headers added it exceeds the same limit in build_reply_packet.
  std::vector<std::uint8_t> buffer(packet_size_limit, 0);
  std::size_t datagrams = 0;
  std::size_t answers = 0;
  for (;;) {
    // The deadline is set anew on each pass, also after a datagram that was ignored; the datagram
    // count is what bounds the loop under steady traffic.
    const auto until = std::chrono::steady_clock::now() + (answers == 0 ? std::chrono::milliseconds(2s) : 250ms);
    asio::ip::udp::endpoint from;
    // The lambda needs a name: its coroutine reaches the captures through it, and a temporary
    // would be gone before the race is awaited in the later statement.
    auto receive = [&]() -> asio::awaitable<std::optional<std::size_t>> {
      auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, 0, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      co_return n;
    };
    // One fair race of the three.
    namespace arm = common::rt::arm;
    auto raced = common::rt::first_of(common::rt::Race::Fair, arm::cancelled(cancel), arm::sleep_until(until), receive());
    auto first = co_await std::move(raced);
    // The index follows the order of the arms: 0 is cancellation, 1 the deadline, 2 a receive.
    if (first.index() != 2) co_return;  // cancelled or the wait is over
    const auto n = std::get<2>(first);
    if (!n) co_return;  // a receive error
    // Counted before the filters, so rejected datagrams use up the allowance too; the 65th ends
    // the forwarding.
    if (++datagrams > kBridgeDatagrams) co_return;
    const std::span<const std::uint8_t> datagram(buffer.data(), *n);
    // The size is tested first because bytes 0 to 2 are read next. An answer must repeat the
    // query's ID and have the response bit set.
    if (datagram.size() < 12 || datagram[0] != id[0] || datagram[1] != id[1] || (datagram[2] & 0x80) == 0) continue;
    if (from.port() != kMdnsPort || unusable_source(from.address())) continue;
    // An empty callback accepts nobody.
    if (!home.accepts_source || !home.accepts_source(from)) continue;
    // The responder becomes the packet's source and the device's own address and port its
    // destination. An answer too big for the limit is skipped and the wait goes on.
    auto packet = build_reply_packet(from, query.source, datagram, packet_size_limit);
    if (!packet) continue;
    if (!co_await outbound.send(std::move(*packet))) co_return;
    // Only answers handed to the channel count, and the first one shortens the following waits
    // from 2 s to 250 ms.
    if (++answers == kBridgeAnswers) co_return;
  }
}

asio::awaitable<void> MdnsBridge::run(MdnsBridge bridge) {
  common::rt::Semaphore capacity(kBridgeCapacity);
  common::log::info(kBridgeLog, "userspace gateway mDNS bridge ready");
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto next = co_await common::rt::select_random(bridge.cancel.cancelled(), bridge.queries.receive());
    if (next.index() == 0) co_return;
    auto& item = std::get<1>(next);
    if (!item) co_return;  // every sender is gone
    auto query = parse_query_packet(*item);
    if (!query) {
      common::log::warn(kBridgeLog, "invalid mDNS query reached userspace bridge");
      continue;
    }
    const bool v6 = query->destination.address().is_v6();
    // Tested before a permit is taken, so queries that cannot be forwarded use no capacity.
    if (v6 ? !bridge.home.ipv6_index : !bridge.home.ipv4) continue;  // no home interface of its family
    // Trying instead of waiting keeps the loop reading: a full bridge drops this query and does
    // not hold up the queue.
    auto permit = capacity.try_acquire();
    if (!permit) {
      common::log::warn(kBridgeLog, "mDNS query capacity reached");
      continue;
    }
    // The permit moves into the coroutine, which ties the slot to the forwarding's lifetime and
    // not to this loop pass.
    asio::co_spawn(executor,
                   forward_query(std::move(*query), std::move(*permit), bridge.cancel, bridge.outbound,
                                 bridge.packet_size_limit, bridge.home),
                   asio::detached);
  }
}

}  // namespace mesh_vpn::userspace_gateway::mdns
