#include "ipstack/iface/interface.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "common/log.h"
#include "ipstack/socket/tcp/replies.h"
#include "ipstack/wire/hop_by_hop.h"

namespace ipstack::iface {

using base::Duration;
using base::Instant;
using base::PollAt;
namespace {

namespace log = common::log;

constexpr std::string_view kIfaceTarget = "ipstack::iface::interface";
constexpr std::string_view kIpv4Target = "ipstack::iface::interface::ipv4";
constexpr std::string_view kIpv6Target = "ipstack::iface::interface::ipv6";
constexpr std::string_view kTcpInputTarget = "ipstack::iface::interface::tcp";
constexpr std::string_view kUdpInputTarget = "ipstack::iface::interface::udp";

const log::CachedEnabled iface_trace(log::Level::Trace, kIfaceTarget);
const log::CachedEnabled iface_debug(log::Level::Debug, kIfaceTarget);
const log::CachedEnabled ipv4_trace(log::Level::Trace, kIpv4Target);
const log::CachedEnabled ipv4_debug(log::Level::Debug, kIpv4Target);
const log::CachedEnabled ipv6_trace(log::Level::Trace, kIpv6Target);
const log::CachedEnabled ipv6_debug(log::Level::Debug, kIpv6Target);
const log::CachedEnabled tcp_input_trace(log::Level::Trace, kTcpInputTarget);
const log::CachedEnabled udp_input_trace(log::Level::Trace, kUdpInputTarget);

void line(const log::CachedEnabled& on, log::Level level, std::string_view target, std::string_view text) {
  if (on()) log::emit(level, target, text);
}

// What an ICMP error may quote: 576 bytes less two IPv4 headers and the ICMP header, or the
// IPv6 minimum MTU less the IPv6 and ICMPv6 headers.
constexpr std::size_t kIcmpv4Quote = 576 - 20 - 20 - 8;
constexpr std::size_t kIcmpv6Quote = 1280 - 40 - 8 - 40;

std::span<const std::uint8_t> cut(std::span<const std::uint8_t> data, std::size_t max) {
  return data.first(std::min(data.size(), max));
}

// Bits `a` and `b` share from the front.
std::size_t common_prefix_bits(const wire::Ipv6Address& a, const wire::Ipv6Address& b) {
  std::size_t bits = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    const auto diff = static_cast<std::uint8_t>(a.octets[i] ^ b.octets[i]);
    if (diff == 0) {
      bits += 8;
      continue;
    }
    return bits + static_cast<std::size_t>(std::countl_zero(diff));
  }
  return bits;
}

// Every ICMP socket that accepts the message gets it (the interface's own answer comes after).
void offer_to_icmp_sockets(SocketSet& sockets, const wire::IpAddress& src, const wire::IpAddress& dst,
                           const socket::IcmpRepr& any) {
  for (auto& slot : sockets.items()) {
    if (!slot) continue;
    if (auto* icmp = std::get_if<socket::IcmpSocket>(&slot->socket); icmp != nullptr && icmp->accepts(src, dst, any)) {
      icmp->process(src, dst, any);
    }
  }
}

}  // namespace

Interface::Interface(std::size_t mtu, std::uint64_t seed) : mtu_(mtu), rand_(seed) {
  addresses_.reserve(kMaxAddresses);
}

void Interface::add_address(const wire::Cidr& cidr) {
  const auto& a = cidr.address();
  if (!wire::is_unicast(a) && !wire::is_unspecified(a)) {
    wire::stop_with(fmt::format("IP address {} is not unicast", wire::to_string(a)).c_str());
  }
  if (addresses_.size() == kMaxAddresses) wire::stop_with("the interface holds at most two addresses");
  addresses_.push_back(cidr);
}

bool Interface::has_address(const wire::IpAddress& address) const {
  return std::ranges::any_of(addresses_, [&](const wire::Cidr& c) { return c.address() == address; });
}

std::optional<wire::Ipv4Address> Interface::first_ipv4() const {
  for (const auto& c : addresses_) {
    if (const auto* v4 = std::get_if<wire::Ipv4Address>(&c.address())) return *v4;
  }
  return std::nullopt;
}

bool Interface::is_subnet_broadcast(const wire::Ipv4Address& address) const {
  return std::ranges::any_of(addresses_, [&](const wire::Cidr& c) {
    auto b = c.broadcast();
    return b && *b == address;
  });
}

std::optional<wire::IpAddress> Interface::route_to(const wire::IpAddress& address) const {
  if (std::ranges::any_of(addresses_, [&](const wire::Cidr& c) { return c.contains(address); })) return address;
  if (const auto* v4 = std::get_if<wire::Ipv4Address>(&address); v4 != nullptr && wire::is_broadcast(*v4)) {
    return address;
  }
  if (!wire::is_unicast(address)) return std::nullopt;
  return routes_.lookup(address, now_);
}

bool Interface::accepts_by_route(const wire::IpAddress& destination) const {
  auto gateway = routes_.lookup(destination, now_);
  return gateway && has_address(*gateway);
}

std::optional<wire::IpAddress> Interface::select_source(const wire::IpAddress& destination) const {
  if (std::holds_alternative<wire::Ipv4Address>(destination)) {
    if (auto v4 = first_ipv4()) return wire::IpAddress{*v4};
    return std::nullopt;
  }
  const auto& dst = std::get<wire::Ipv6Address>(destination);
  const wire::Cidr* candidate = nullptr;
  for (const auto& c : addresses_) {
    if (std::holds_alternative<wire::Ipv6Address>(c.address())) {
      candidate = &c;
      break;
    }
  }
  if (wire::is_loopback(dst) || candidate == nullptr) return wire::IpAddress{wire::kIpv6Loopback};
  auto v6 = [](const wire::Cidr& c) -> const wire::Ipv6Address& { return std::get<wire::Ipv6Address>(c.address()); };
  auto prefix = [&](const wire::Cidr& c) { return std::min<std::size_t>(common_prefix_bits(v6(c), dst), c.prefix_len()); };
  const auto dst_scope = wire::scope(dst);
  for (const auto& c : addresses_) {
    if (!std::holds_alternative<wire::Ipv6Address>(c.address())) continue;
    const auto& a = v6(c);
    if (wire::is_multicast(a) || wire::is_unspecified(a)) continue;
    if (wire::is_link_local(dst) && !wire::is_link_local(a)) continue;
    // Rule 1: the destination itself.
    if (a == dst && v6(*candidate) != dst) {
      candidate = &c;
      continue;
    }
    // Rule 2: an appropriate scope.
    const auto cand_scope = wire::scope(v6(*candidate));
    const auto own_scope = wire::scope(a);
    if (cand_scope < own_scope) {
      if (cand_scope < dst_scope || own_scope > dst_scope) candidate = &c;
      continue;
    }
    // Rule 8: the longest matching prefix.
    if (prefix(c) > prefix(*candidate)) candidate = &c;
  }
  return wire::IpAddress{v6(*candidate)};
}

bool Interface::fits(const OutPacket& packet) const {
  if (wire::is_unspecified(packet.ip.dst_addr())) wire::stop_with("assertion failed: !ip_repr.dst_addr().is_unspecified()");
  if (std::holds_alternative<wire::Ipv4Repr>(packet.ip.repr()) && packet.total_len() > mtu_) {
    line(iface_debug, log::Level::Debug, kIfaceTarget,
         "Enable the `proto-ipv4-fragmentation` feature for fragmentation support.");
    return false;
  }
  return true;
}

std::optional<OutPacket> Interface::process_packet(std::span<const std::uint8_t> packet, SocketSet& sockets,
                                                   bool tcp_checksum_vouched) {
  if (packet.empty()) return std::nullopt;
  switch (packet[0] >> 4) {
    case 4: return ipv4_input(packet, sockets, tcp_checksum_vouched);
    case 6: return ipv6_input(packet, sockets, tcp_checksum_vouched);
    default: return std::nullopt;
  }
}

std::optional<OutPacket> Interface::ipv4_input(std::span<const std::uint8_t> bytes, SocketSet& sockets,
                                               bool tcp_vouched) {
  auto packet = wire::Ipv4Packet::new_checked(bytes);
  if (!packet) {
    line(ipv4_trace, log::Level::Trace, kIpv4Target, "iface: malformed Ipv4Packet::new_checked(ip_payload)");
    return std::nullopt;
  }
  auto ip = wire::Ipv4Repr::parse(*packet, caps_);
  if (!ip) {
    line(ipv4_trace, log::Level::Trace, kIpv4Target, "iface: malformed Ipv4Repr::parse(ipv4_packet, &self.caps.checksum)");
    return std::nullopt;
  }
  if (wire::is_broadcast(ip->src_addr) || wire::is_multicast(ip->src_addr) || is_subnet_broadcast(ip->src_addr)) {
    line(ipv4_debug, log::Level::Debug, kIpv4Target, "non-unicast or unspecified source address");
    return std::nullopt;
  }
  const auto& dst = ip->dst_addr;
  const bool for_us = has_address(wire::IpAddress{dst}) || wire::is_broadcast(dst) || dst == wire::kIpv4AllSystems ||
                      is_subnet_broadcast(dst);
  if (!for_us) {
    if (!any_ip_) {
      line(ipv4_trace, log::Level::Trace, kIpv4Target, "Rejecting IPv4 packet; any_ip=false");
      return std::nullopt;
    }
    if (!wire::is_unicast(dst)) {
      if (ipv4_trace()) {
        log::trace(kIpv4Target, fmt::format("Rejecting IPv4 packet; {} is not a unicast address", wire::to_string(dst)));
      }
      return std::nullopt;
    }
    if (!accepts_by_route(wire::IpAddress{dst})) {
      line(ipv4_trace, log::Level::Trace, kIpv4Target, "Rejecting IPv4 packet; no matching routes");
      return std::nullopt;
    }
  }
  const auto payload = packet->payload();
  switch (ip->next_header) {
    case wire::IpProtocol::Icmp: return icmpv4_input(*ip, payload, sockets);
    case wire::IpProtocol::Tcp: return tcp_input(wire::IpRepr(*ip), payload, sockets, tcp_vouched);
    case wire::IpProtocol::Udp: return udp_input(wire::IpRepr(*ip), payload, payload, std::nullopt, sockets);
    default: {
      const wire::Icmpv4Repr unreachable{wire::Icmpv4Error{false, 2, *ip, cut(payload, kIcmpv4Quote)}};
      return icmpv4_reply(*ip, unreachable);
    }
  }
}

std::optional<OutPacket> Interface::icmpv4_input(const wire::Ipv4Repr& ip, std::span<const std::uint8_t> payload,
                                                 SocketSet& sockets) {
  auto packet = wire::Icmpv4Packet::new_checked(payload);
  if (!packet) {
    line(ipv4_trace, log::Level::Trace, kIpv4Target, "iface: malformed Icmpv4Packet::new_checked(ip_payload)");
    return std::nullopt;
  }
  auto repr = wire::Icmpv4Repr::parse(*packet, caps_);
  if (!repr) {
    line(ipv4_trace, log::Level::Trace, kIpv4Target,
         "iface: malformed Icmpv4Repr::parse(&icmp_packet, &self.caps.checksum)");
    return std::nullopt;
  }
  const wire::IpAddress src{ip.src_addr};
  const wire::IpAddress dst{ip.dst_addr};
  const socket::IcmpRepr any{*repr};
  offer_to_icmp_sockets(sockets, src, dst, any);
  if (const auto* echo = std::get_if<wire::IcmpEcho>(&repr->message); echo != nullptr && !echo->reply) {
    const wire::Icmpv4Repr reply{wire::IcmpEcho{true, echo->ident, echo->seq_no, echo->data}};
    return icmpv4_reply(ip, reply);
  }
  return std::nullopt;
}

std::optional<OutPacket> Interface::icmpv4_reply(const wire::Ipv4Repr& received, const wire::Icmpv4Repr& reply) const {
  if (!wire::is_unicast(received.src_addr) || is_subnet_broadcast(received.src_addr)) return std::nullopt;
  std::optional<wire::Ipv4Address> from;
  if (wire::is_unicast(received.dst_addr) && !is_subnet_broadcast(received.dst_addr)) {
    from = received.dst_addr;
  } else if (wire::is_broadcast(received.dst_addr) || is_subnet_broadcast(received.dst_addr)) {
    if (!std::holds_alternative<wire::IcmpEcho>(reply.message)) return std::nullopt;
    from = first_ipv4();
  }
  if (!from) return std::nullopt;
  const wire::Ipv4Repr header{*from, received.src_addr, wire::IpProtocol::Icmp, reply.buffer_len(), 64};
  return OutPacket{wire::IpRepr(header), reply};
}

std::optional<OutPacket> Interface::ipv6_input(std::span<const std::uint8_t> bytes, SocketSet& sockets,
                                               bool tcp_vouched) {
  auto packet = wire::Ipv6Packet::new_checked(bytes);
  if (!packet) {
    line(ipv6_trace, log::Level::Trace, kIpv6Target, "iface: malformed Ipv6Packet::new_checked(ip_payload)");
    return std::nullopt;
  }
  auto ip = wire::Ipv6Repr::parse(*packet);
  if (!ip) {
    line(ipv6_trace, log::Level::Trace, kIpv6Target, "iface: malformed Ipv6Repr::parse(ipv6_packet)");
    return std::nullopt;
  }
  if (wire::is_multicast(ip->src_addr) || wire::is_unspecified(ip->src_addr)) {
    line(ipv6_debug, log::Level::Debug, kIpv6Target, "non-unicast source address");
    return std::nullopt;
  }
  const auto ip_payload = packet->payload();
  auto payload = ip_payload;
  auto next_header = ip->next_header;
  if (next_header == wire::IpProtocol::HopByHop) {
    auto ext = wire::Ipv6ExtHeader::new_checked(payload);
    if (!ext) {
      line(ipv6_trace, log::Level::Trace, kIpv6Target, "iface: malformed Ipv6ExtHeader::new_checked(ip_payload)");
      return std::nullopt;
    }
    auto ext_repr = wire::Ipv6ExtHeaderRepr::parse(*ext);
    if (!ext_repr) {
      line(ipv6_trace, log::Level::Trace, kIpv6Target, "iface: malformed Ipv6ExtHeaderRepr::parse(&ext_hdr)");
      return std::nullopt;
    }
    auto hbh = wire::Ipv6HopByHopHeader::new_checked(ext_repr->data);
    if (!hbh) {
      line(ipv6_trace, log::Level::Trace, kIpv6Target,
           "iface: malformed Ipv6HopByHopHeader::new_checked(ext_repr.data)");
      return std::nullopt;
    }
    auto hbh_repr = wire::Ipv6HopByHopRepr::parse(*hbh);
    if (!hbh_repr) {
      line(ipv6_trace, log::Level::Trace, kIpv6Target, "iface: malformed Ipv6HopByHopRepr::parse(&hbh_hdr)");
      return std::nullopt;
    }
    for (const auto& option : hbh_repr->options) {
      const auto* unknown = std::get_if<wire::HopByHopOption::Unknown>(&option.option);
      if (unknown == nullptr) continue;  // Pad1, PadN and RouterAlert pass
      constexpr std::uint8_t kRpl = 0x63;
      if (unknown->type == kRpl) return std::nullopt;
      switch (unknown->type >> 6) {
        case 0: continue;
        case 1: return std::nullopt;
        case 3:
          if (wire::is_multicast(ip->dst_addr)) return std::nullopt;
          [[fallthrough]];
        default: {
          const wire::Icmpv6Repr problem{wire::Icmpv6Error{4, 2, 40, *ip, cut(ip_payload, kIcmpv6Quote)}};
          return icmpv6_reply(*ip, problem);
        }
      }
    }
    next_header = ext_repr->next_header;
    payload = payload.subspan(8 + 8 * std::size_t{ext->header_len()});
  }

  const auto& dst = ip->dst_addr;
  auto solicited_node = [&] {
    for (const auto& c : addresses_) {
      const auto* own = std::get_if<wire::Ipv6Address>(&c.address());
      if (own == nullptr || wire::is_loopback(*own)) continue;
      if (own->octets[14] == dst.octets[14] && own->octets[15] == dst.octets[15]) return true;
    }
    return false;
  };
  const bool for_us = has_address(wire::IpAddress{dst}) || wire::is_loopback(dst) ||
                      dst == wire::kIpv6LinkLocalAllNodes || solicited_node();
  if (!for_us) {
    if (!any_ip_) {
      line(ipv6_trace, log::Level::Trace, kIpv6Target, "Rejecting IPv6 packet; any_ip=false");
      return std::nullopt;
    }
    if (!wire::is_unicast(dst)) {
      if (ipv6_trace()) {
        log::trace(kIpv6Target, fmt::format("Rejecting IPv6 packet; {} is not a unicast address", wire::to_string(dst)));
      }
      return std::nullopt;
    }
    if (!accepts_by_route(wire::IpAddress{dst})) {
      line(ipv6_trace, log::Level::Trace, kIpv6Target, "Rejecting IPv6 packet; no matching routes");
      return std::nullopt;
    }
  }
  switch (next_header) {
    case wire::IpProtocol::Icmpv6: return icmpv6_input(*ip, payload, sockets);
    case wire::IpProtocol::Tcp: return tcp_input(wire::IpRepr(*ip), payload, sockets, tcp_vouched);
    case wire::IpProtocol::Udp: return udp_input(wire::IpRepr(*ip), payload, payload, *ip, sockets);
    default: {
      const wire::Icmpv6Repr problem{wire::Icmpv6Error{4, 1, 40, *ip, cut(payload, kIcmpv6Quote)}};
      return icmpv6_reply(*ip, problem);
    }
  }
}

std::optional<OutPacket> Interface::icmpv6_input(const wire::Ipv6Repr& ip, std::span<const std::uint8_t> payload,
                                                 SocketSet& sockets) {
  const wire::IpAddress src{ip.src_addr};
  const wire::IpAddress dst{ip.dst_addr};
  auto packet = wire::Icmpv6Packet::new_checked(payload);
  if (!packet) {
    line(ipv6_trace, log::Level::Trace, kIpv6Target, "iface: malformed Icmpv6Packet::new_checked(ip_payload)");
    return std::nullopt;
  }
  auto repr = wire::Icmpv6Repr::parse(*packet, src, dst, caps_);
  if (!repr) {
    line(ipv6_trace, log::Level::Trace, kIpv6Target,
         "iface: malformed Icmpv6Repr::parse(&ip_repr.src_addr, &ip_repr.dst_addr, &icmp_packet,\n"
         "&self.caps.checksum,)");
    return std::nullopt;
  }
  const socket::IcmpRepr any{*repr};
  offer_to_icmp_sockets(sockets, src, dst, any);
  if (const auto* echo = std::get_if<wire::IcmpEcho>(&repr->message); echo != nullptr && !echo->reply) {
    const wire::Icmpv6Repr reply{wire::IcmpEcho{true, echo->ident, echo->seq_no, echo->data}};
    return icmpv6_reply(ip, reply);
  }
  return std::nullopt;
}

std::optional<OutPacket> Interface::icmpv6_reply(const wire::Ipv6Repr& received, const wire::Icmpv6Repr& reply) const {
  wire::Ipv6Address from;
  if (wire::is_unicast(received.dst_addr)) {
    from = received.dst_addr;
  } else {
    auto selected = select_source(wire::IpAddress{received.src_addr});
    from = std::get<wire::Ipv6Address>(*selected);  // IPv6 selection always answers
  }
  const wire::Ipv6Repr header{from, received.src_addr, wire::IpProtocol::Icmpv6, reply.buffer_len(), 64};
  return OutPacket{wire::IpRepr(header), reply};
}

std::optional<OutPacket> Interface::tcp_input(const wire::IpRepr& ip, std::span<const std::uint8_t> payload,
                                              SocketSet& sockets, bool vouched) {
  auto packet = wire::TcpPacket::new_checked(payload);
  if (!packet) {
    line(tcp_input_trace, log::Level::Trace, kTcpInputTarget, "iface: malformed TcpPacket::new_checked(ip_payload)");
    return std::nullopt;
  }
  const auto src = ip.src_addr();
  const auto dst = ip.dst_addr();
  // A vouched checksum was summed over these bytes by the device: summing them again could not fail.
  wire::ChecksumModes caps = caps_;
  if (vouched) caps.tcp = wire::computes(caps.tcp) ? wire::Checksum::Tx : wire::Checksum::None;
  auto repr = wire::TcpRepr::parse(*packet, src, dst, caps);
  if (!repr) {
    line(tcp_input_trace, log::Level::Trace, kTcpInputTarget,
         "iface: malformed TcpRepr::parse(&tcp_packet, &src_addr, &dst_addr, &self.caps.checksum)");
    return std::nullopt;
  }
  for (auto& slot : sockets.items()) {
    if (!slot) continue;
    auto* tcp = std::get_if<socket::tcp::TcpSocket>(&slot->socket);
    if (tcp == nullptr || !tcp->accepts(ip, *repr)) continue;
    auto ctx = tcp_context();
    auto reply = socket::tcp::process_segment(*tcp, ctx, ip, *repr);
    if (!reply) return std::nullopt;
    return OutPacket{reply->first, reply->second};
  }
  if (repr->control == wire::TcpControl::Rst || wire::is_unspecified(src) || wire::is_unspecified(dst)) {
    return std::nullopt;
  }
  auto [reply_ip, reply] = socket::tcp::rst_reply(ip, *repr);
  return OutPacket{reply_ip, reply};
}

std::optional<OutPacket> Interface::udp_input(const wire::IpRepr& ip, std::span<const std::uint8_t> payload,
                                              std::span<const std::uint8_t> ip_payload,
                                              const std::optional<wire::Ipv6Repr>& v6, SocketSet& sockets) {
  auto packet = wire::UdpPacket::new_checked(payload);
  if (!packet) {
    line(udp_input_trace, log::Level::Trace, kUdpInputTarget, "iface: malformed UdpPacket::new_checked(ip_payload)");
    return std::nullopt;
  }
  const auto src = ip.src_addr();
  const auto dst = ip.dst_addr();
  auto repr = wire::UdpRepr::parse(*packet, src, dst, caps_);
  if (!repr) {
    line(udp_input_trace, log::Level::Trace, kUdpInputTarget,
         "iface: malformed UdpRepr::parse(&udp_packet, &src_addr, &dst_addr, &self.caps.checksum)");
    return std::nullopt;
  }
  for (auto& slot : sockets.items()) {
    if (!slot) continue;
    if (auto* udp = std::get_if<socket::UdpSocket>(&slot->socket); udp != nullptr && udp->accepts(src, dst, *repr)) {
      udp->process(src, dst, *repr, packet->payload());
      return std::nullopt;
    }
  }
  if (v6) {
    const wire::Icmpv6Repr unreachable{wire::Icmpv6Error{1, 4, 0, *v6, cut(ip_payload, kIcmpv6Quote)}};
    return icmpv6_reply(*v6, unreachable);
  }
  const auto& v4 = std::get<wire::Ipv4Repr>(ip.repr());
  const wire::Icmpv4Repr unreachable{wire::Icmpv4Error{false, 3, v4, cut(ip_payload, kIcmpv4Quote)}};
  return icmpv4_reply(v4, unreachable);
}

bool Interface::egress(SocketSet& sockets, Transmit transmit) {
  bool emitted = false;
  auto has_route = [this](const wire::IpAddress& a) { return route_to(a).has_value(); };
  for (auto& slot : sockets.items()) {
    if (!slot) continue;
    if (!slot->meta.egress_permitted(now_, has_route)) continue;
    std::optional<EmitError> failure;
    std::optional<wire::IpAddress> failed_destination;
    auto send = [&](const OutPacket& packet) {
      auto sent = transmit(packet);
      if (!sent) {
        failure = sent.error();
        failed_destination = packet.ip.dst_addr();
        return false;
      }
      emitted = true;
      return true;
    };
    if (auto* tcp = std::get_if<socket::tcp::TcpSocket>(&slot->socket)) {
      auto ctx = tcp_context();
      (void)tcp->dispatch(ctx, [&](const wire::IpRepr& ip, const wire::TcpRepr& repr) { return send(OutPacket{ip, repr}); });
    } else if (auto* udp = std::get_if<socket::UdpSocket>(&slot->socket)) {
      udp->dispatch([&](const wire::IpAddress& remote) { return select_source(remote); },
                    [&](const wire::IpRepr& ip, const wire::UdpRepr& repr, std::span<const std::uint8_t> payload) {
                      return send(OutPacket{ip, UdpOut{repr, payload}});
                    });
    } else if (auto* icmp = std::get_if<socket::IcmpSocket>(&slot->socket)) {
      icmp->dispatch(first_ipv4(), [&](const wire::IpAddress& remote) { return select_source(remote); },
                     [&](const wire::IpRepr& ip, const socket::IcmpRepr& repr) {
                       return std::visit([&](const auto& r) { return send(OutPacket{ip, r}); }, repr);
                     });
    }
    if (failure == EmitError::Exhausted) {
      line(iface_debug, log::Level::Debug, kIfaceTarget, "failed to transmit IP: device exhausted");
      break;
    }
    if (failure) slot->meta.neighbor_missing(now_, *failed_destination);
  }
  return emitted;
}

std::optional<Instant> Interface::poll_at(Instant /*now*/, SocketSet& sockets) const {
  auto has_route = [this](const wire::IpAddress& a) { return route_to(a).has_value(); };
  PollAt earliest = PollAt::ingress();
  for (auto& slot : sockets.items()) {
    if (!slot) continue;
    PollAt socket_poll = PollAt::ingress();
    if (const auto* tcp = std::get_if<socket::tcp::TcpSocket>(&slot->socket)) {
      socket_poll = tcp->poll_at(mtu_);
    } else if (const auto* udp = std::get_if<socket::UdpSocket>(&slot->socket)) {
      socket_poll = udp->send_queued() ? PollAt::now() : PollAt::ingress();
    } else if (const auto* icmp = std::get_if<socket::IcmpSocket>(&slot->socket)) {
      socket_poll = icmp->send_queued() ? PollAt::now() : PollAt::ingress();
    }
    earliest = std::min(earliest, slot->meta.poll_at(socket_poll, has_route));
  }
  switch (earliest.kind) {
    case PollAt::Kind::Now: return Instant{};
    case PollAt::Kind::Time: return earliest.at;
    case PollAt::Kind::Ingress: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Duration> Interface::poll_delay(Instant now, SocketSet& sockets) const {
  auto at = poll_at(now, sockets);
  if (!at) return std::nullopt;
  return std::max(Duration{}, *at - now);
}

}  // namespace ipstack::iface
