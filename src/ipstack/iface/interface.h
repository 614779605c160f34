// The IP layer of one stack instance on a device of medium IP (whole IP packets, no link layer):
// its addresses, routes and `any_ip` switch, and the poll cycle that takes each received packet
// through the checks to the socket that wants it (or answers it itself), then lets each socket
// hand its pending output to the device.
//
//   Interface iface(/*mtu=*/1500, base::Rand::os_seed());
//   iface.add_address(wire::Cidr::v4({{0, 0, 0, 1}}, 0));
//   (void)iface.add_default_ipv4_route({{0, 0, 0, 1}});
//   iface.set_any_ip(true);                 // answers for any address a device talks to
//   iface.poll(now, device, sockets);       // true when a packet was processed or emitted
//   auto delay = iface.poll_delay(now, sockets);
//
// The device is a template parameter: receive() gives an optional {rx, tx} pair (a received
// packet with a reserved slot for its reply), transmit() an optional tx slot; rx.consume(f) shows
// the packet to f, tx.consume(length, fill) builds a zero-filled packet of that length. An rx token
// that has tcp_checksum_vouched() may say that its device completed the packet's TCP checksum from
// these bytes itself: that one sum is then not checked again (every other is). No packet
// content can fail the poll: whatever is malformed or unwanted is dropped with at most one trace
// or debug line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "common/function_ref.h"
#include "common/result.h"
#include "ipstack/base/instant.h"
#include "ipstack/iface/packet.h"
#include "ipstack/base/rand.h"
#include "ipstack/iface/routes.h"
#include "ipstack/iface/socket_set.h"
#include "ipstack/socket/tcp/delivery/record.h"
#include "ipstack/wire/address.h"

namespace ipstack::iface {

// Why a packet could not be sent: the device had no transmit slot, or there is no route.
enum class EmitError : std::uint8_t { Exhausted, Unaddressable };

class Interface {
 public:
  static constexpr std::size_t kMaxAddresses = 2;

  Interface(std::size_t mtu, std::uint64_t seed);

  // An address that is neither unicast nor unspecified, or a third address, stops the process.
  void add_address(const wire::Cidr& cidr);
  std::span<const wire::Cidr> addresses() const { return addresses_; }
  common::Result<std::optional<Route>, RouteTableFull> add_default_ipv4_route(const wire::Ipv4Address& gateway) {
    return routes_.add_default_ipv4_route(gateway);
  }
  common::Result<std::optional<Route>, RouteTableFull> add_default_ipv6_route(const wire::Ipv6Address& gateway) {
    return routes_.add_default_ipv6_route(gateway);
  }
  const Routes& routes() const { return routes_; }
  void set_any_ip(bool on) { any_ip_ = on; }
  bool any_ip() const { return any_ip_; }
  const wire::ChecksumModes& checksums() const { return caps_; }
  // Leaves outgoing TCP checksums for the device to complete (see wire::ChecksumModes): only a
  // device whose transmit token has leave_tcp_checksum_partial() gets them so; any other device
  // still gets every checksum whole.
  void leave_tcp_checksums_partial(bool on) { caps_.tcp_left_partial = on; }
  std::size_t mtu() const { return mtu_; }
  base::Instant now() const { return now_; }
  base::Rand& rand() { return rand_; }

  // One poll cycle at `now`: ingress while the device hands out packets, then egress.
  template <typename Device>
  bool poll(base::Instant now, Device& device, SocketSet& sockets);

  // When the sockets next need a poll (an instant in the past, 0 included, means at once), and
  // the delay from `now` until then; none when every socket waits for a packet.
  std::optional<base::Instant> poll_at(base::Instant now, SocketSet& sockets) const;
  std::optional<base::Duration> poll_delay(base::Instant now, SocketSet& sockets) const;

  // The pieces of a poll cycle, for poll() and for tests that drive packets by hand.
  void set_now(base::Instant now) { now_ = now; }
  // A received packet through the checks to its socket; the answer the interface sends, if any.
  // `tcp_checksum_vouched`: the device completed the TCP checksum from these very bytes, so it is
  // not summed again (IP header, UDP and ICMP checksums are checked all the same).
  std::optional<OutPacket> process_packet(std::span<const std::uint8_t> packet, SocketSet& sockets,
                                          bool tcp_checksum_vouched = false);
  using Transmit = common::FunctionRef<common::Result<void, EmitError>(const OutPacket&)>;
  // Lets each socket in slot order send at most one packet through `transmit`; ends at the
  // first exhausted device. True when a packet was emitted.
  bool egress(SocketSet& sockets, Transmit transmit);
  // Whether `packet` may be built at all: an IPv4 packet above the MTU is not (logged); the
  // caller then counts it as sent. A reply to the unspecified address is a caller error.
  bool fits(const OutPacket& packet) const;

  // The neighbour of a destination on this medium (the destination itself when it is on-link),
  // or none; the route table's gateway for `address`.
  std::optional<wire::IpAddress> route_to(const wire::IpAddress& address) const;
  // Source address selection: the first own IPv4 address; for IPv6 RFC 6724 rules 1, 2 and 8.
  std::optional<wire::IpAddress> select_source(const wire::IpAddress& destination) const;
  std::optional<wire::Ipv4Address> first_ipv4() const;
  bool has_address(const wire::IpAddress& address) const;
  // What TCP segment processing and dispatch see of the interface at the current instant.
  socket::tcp::Context tcp_context() { return socket::tcp::Context{now_, &rand_, mtu_, &deliveries_}; }
  // The delivery records of the TCP sockets' groups; its bound is set by the one who builds the
  // interface (none can be made before).
  socket::tcp::delivery::DeliveryRecordTable& deliveries() { return deliveries_; }
  const socket::tcp::delivery::DeliveryRecordTable& deliveries() const { return deliveries_; }

 private:
  std::optional<OutPacket> ipv4_input(std::span<const std::uint8_t> packet, SocketSet& sockets, bool tcp_vouched);
  std::optional<OutPacket> ipv6_input(std::span<const std::uint8_t> packet, SocketSet& sockets, bool tcp_vouched);
  std::optional<OutPacket> icmpv4_input(const wire::Ipv4Repr& ip, std::span<const std::uint8_t> payload,
                                        SocketSet& sockets);
  std::optional<OutPacket> icmpv6_input(const wire::Ipv6Repr& ip, std::span<const std::uint8_t> payload,
                                        SocketSet& sockets);
  std::optional<OutPacket> tcp_input(const wire::IpRepr& ip, std::span<const std::uint8_t> payload,
                                     SocketSet& sockets, bool vouched);
  std::optional<OutPacket> udp_input(const wire::IpRepr& ip, std::span<const std::uint8_t> payload,
                                     std::span<const std::uint8_t> ip_payload, const std::optional<wire::Ipv6Repr>& v6,
                                     SocketSet& sockets);
  std::optional<OutPacket> icmpv4_reply(const wire::Ipv4Repr& received, const wire::Icmpv4Repr& reply) const;
  std::optional<OutPacket> icmpv6_reply(const wire::Ipv6Repr& received, const wire::Icmpv6Repr& reply) const;
  // Builds `packet` in `tx`'s slot, its TCP checksum left partial where the caps say so and the
  // token can carry the mark.
  template <typename Token>
  void write_to(Token&& tx, const OutPacket& packet) const;
  bool is_subnet_broadcast(const wire::Ipv4Address& address) const;
  bool accepts_by_route(const wire::IpAddress& destination) const;

  std::size_t mtu_;
  wire::ChecksumModes caps_;
  std::vector<wire::Cidr> addresses_;
  Routes routes_;
  bool any_ip_ = false;
  base::Instant now_{};
  base::Rand rand_;
  socket::tcp::delivery::DeliveryRecordTable deliveries_;
};

template <typename Device>
bool Interface::poll(base::Instant now, Device& device, SocketSet& sockets) {
  now_ = now;
  bool did_something = false;
  while (auto received = device.receive()) {
    bool vouched = false;
    if constexpr (requires { received->rx.tcp_checksum_vouched(); }) vouched = received->rx.tcp_checksum_vouched();
    std::move(received->rx).consume([&](std::span<const std::uint8_t> packet) {
      if (packet.empty()) return;
      did_something = true;
      auto reply = process_packet(packet, sockets, vouched);
      if (reply && fits(*reply)) {
        write_to(std::move(received->tx), *reply);
      }
    });
  }
  const bool emitted = egress(sockets, [&](const OutPacket& packet) -> common::Result<void, EmitError> {
    if (!route_to(packet.ip.dst_addr())) return std::unexpected(EmitError::Unaddressable);
    auto tx = device.transmit();
    if (!tx) return std::unexpected(EmitError::Exhausted);
    if (fits(packet)) write_to(std::move(*tx), packet);
    return {};
  });
  return did_something || emitted;
}

template <typename Token>
void Interface::write_to(Token&& tx, const OutPacket& packet) const {
  wire::ChecksumModes caps = caps_;
  if (caps.tcp_left_partial) {
    caps.tcp_left_partial = false;
    if constexpr (requires { tx.leave_tcp_checksum_partial(); }) {
      if (wire::computes(caps.tcp) && std::holds_alternative<wire::TcpRepr>(packet.body)) {
        tx.leave_tcp_checksum_partial();
        caps.tcp_left_partial = true;
      }
    }
  }
  std::move(tx).consume(packet.total_len(), [&](std::span<std::uint8_t> out) { packet.write(out, caps); });
}

}  // namespace ipstack::iface
