#include "ipstack/socket/icmp.h"

#include <algorithm>
#include <cerrno>

#include "ipstack/wire/udp.h"

namespace ipstack::socket {
namespace {

// Whether a quoted datagram is UDP from `port`, read against the quoted header's addresses.
bool quoted_udp_from(const wire::IpAddress& src, const wire::IpAddress& dst, std::span<const std::uint8_t> data,
                     std::uint16_t port) {
  auto packet = wire::UdpPacket::new_checked(data);
  if (!packet) return false;
  auto repr = wire::UdpRepr::parse(*packet, src, dst, wire::ChecksumModes::none());
  return repr && repr->src_port == port;
}

}  // namespace

common::Result<void, common::IoError> IcmpSocket::bind(const Endpoint& endpoint) {
  if (std::holds_alternative<std::monostate>(endpoint))
    return std::unexpected(common::IoError(EINVAL, "ICMP bind needs an identifier or a UDP port"));
  if (const auto* udp = std::get_if<wire::BoundEndpoint>(&endpoint); udp != nullptr && udp->port == 0)
    return std::unexpected(common::IoError(EINVAL, "ICMP bind to a UDP port needs a nonzero port"));
  if (is_open()) return std::unexpected(common::IoError(EINVAL, "ICMP socket is already bound"));
  endpoint_ = endpoint;
  return {};
}

common::Result<void, common::IoError> IcmpSocket::send_slice(std::span<const std::uint8_t> message,
                                                            const wire::IpAddress& remote) {
  if (wire::is_unspecified(remote)) return std::unexpected(common::IoError(EINVAL, "ICMP remote address is unspecified"));
  if (message.size() < 8) return std::unexpected(common::IoError(EINVAL, "ICMP message is shorter than its header"));
  if (message.size() > tx_.payload_capacity())
    return std::unexpected(common::IoError(EINVAL, "ICMP message is larger than the send buffer"));
  auto space = tx_.enqueue(message.size(), remote);
  if (!space) return std::unexpected(common::IoError(EAGAIN));
  std::ranges::copy(message, space->begin());
  return {};
}

bool IcmpSocket::accepts(const wire::IpAddress& /*src*/, const wire::IpAddress& dst, const IcmpRepr& repr) const {
  if (const auto* ident = std::get_if<Ident>(&endpoint_)) {
    const wire::IcmpEcho* echo = std::visit(
        [](const auto& r) -> const wire::IcmpEcho* { return std::get_if<wire::IcmpEcho>(&r.message); }, repr);
    return echo != nullptr && echo->ident == ident->id;
  }
  const auto* bound = std::get_if<wire::BoundEndpoint>(&endpoint_);
  if (bound == nullptr) return false;
  if (bound->addr && *bound->addr != dst) return false;
  if (const auto* v4 = std::get_if<wire::Icmpv4Repr>(&repr)) {
    const auto* err = std::get_if<wire::Icmpv4Error>(&v4->message);
    return err != nullptr && err->header.next_header == wire::IpProtocol::Udp &&
           quoted_udp_from(err->header.src_addr, err->header.dst_addr, err->data, bound->port);
  }
  const auto& v6 = std::get<wire::Icmpv6Repr>(repr);
  const auto* err = std::get_if<wire::Icmpv6Error>(&v6.message);
  // Only destination unreachable (1) and time exceeded (3) are about an undelivered datagram.
  return err != nullptr && (err->type == 1 || err->type == 3) && err->header.next_header == wire::IpProtocol::Udp &&
         quoted_udp_from(err->header.src_addr, err->header.dst_addr, err->data, bound->port);
}

void IcmpSocket::process(const wire::IpAddress& src, const wire::IpAddress& dst, const IcmpRepr& repr) {
  const std::size_t len = std::visit([](const auto& r) { return r.buffer_len(); }, repr);
  common::log::trace(kIcmpTarget, fmt::format("icmp: receiving {} octets", len));
  auto space = rx_.enqueue(len, src);
  if (!space) {
    common::log::trace(kIcmpTarget, "icmp: buffer full, dropped incoming packet");
    return;
  }
  const wire::ChecksumModes caps;
  if (const auto* v4 = std::get_if<wire::Icmpv4Repr>(&repr)) {
    v4->emit(*space, caps);
  } else {
    std::get<wire::Icmpv6Repr>(repr).emit(*space, src, dst, caps);
  }
}

std::optional<IcmpRepr> IcmpSocket::reparse(const wire::IpAddress& src, const wire::IpAddress& dst,
                                            std::span<const std::uint8_t> message) {
  const auto caps = wire::ChecksumModes::none();
  if (std::holds_alternative<wire::Ipv4Address>(dst)) {
    auto packet = wire::Icmpv4Packet::new_checked(message);
    if (!packet) return std::nullopt;
    auto repr = wire::Icmpv4Repr::parse(*packet, caps);
    if (!repr) return std::nullopt;
    return IcmpRepr{std::move(*repr)};
  }
  auto packet = wire::Icmpv6Packet::new_checked(message);
  if (!packet) return std::nullopt;
  auto repr = wire::Icmpv6Repr::parse(*packet, src, dst, caps);
  if (!repr) return std::nullopt;
  return IcmpRepr{std::move(*repr)};
}

}  // namespace ipstack::socket
