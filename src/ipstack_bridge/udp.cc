#include "ipstack_bridge/udp.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "common/log_limit.h"
#include "ipstack/wire/udp.h"

namespace ipstack_bridge::udp {

namespace {

namespace wire = ipstack::wire;
constexpr std::string_view kTarget = "ipstack_bridge::udp";
// The longest payload dumped in full in the invalid-header line; a longer one is cut there.
constexpr std::size_t kDumpBytes = 64;

common::log_limit::LogLimit& packet_lines() {
  static common::log_limit::LogLimit limit;
  return limit;
}

// A socket address as the system writes it: "10.0.0.1:53", "[fd00::1]:53".
std::string socket_address(const wire::IpEndpoint& e) {
  if (std::holds_alternative<wire::Ipv6Address>(e.addr)) return fmt::format("[{}]:{}", wire::to_string(e.addr), e.port);
  return wire::to_string(e);
}

// "[1, 2, 3]"; past kDumpBytes the list ends in "..." and the length follows.
std::string payload_dump(std::span<const std::uint8_t> payload) {
  const auto shown = payload.first(std::min(payload.size(), kDumpBytes));
  if (shown.size() == payload.size()) return fmt::format("[{}]", fmt::join(shown, ", "));
  return fmt::format("[{}, ...] ({} bytes)", fmt::join(shown, ", "), payload.size());
}

struct IpView {
  wire::IpAddress src;
  wire::IpAddress dst;
  std::span<const std::uint8_t> payload;
  bool fragment = false;  // IPv4 More Fragments set or a nonzero offset
};

wire::Result<IpView> ip_view(std::span<const std::uint8_t> packet) {
  if (!packet.empty() && packet[0] >> 4 == 4) {
    auto v4 = wire::Ipv4Packet::new_checked(packet);
    if (!v4) return std::unexpected(v4.error());
    return IpView{v4->src_addr(), v4->dst_addr(), v4->payload(), v4->more_frags() || v4->frag_offset() != 0};
  }
  auto v6 = wire::Ipv6Packet::new_checked(packet);
  if (!v6) return std::unexpected(v6.error());
  return IpView{v6->src_addr(), v6->dst_addr(), v6->payload()};
}

// The datagram of one queued packet, or nothing (logged) when its headers do not hold. A fragment
// is never a datagram: what follows its header is a piece of one (the sink routes none here). The
// payload keeps the packet's own buffer, moved to its front (the packet is left empty), unless that
// is a device's read buffer, whose room is kept for reads: then it is copied.
std::optional<Datagram> datagram_of(Packet& packet) {
  auto ip = ip_view(packet);
  if (!ip) {
    packet_lines().emit(common::log::Level::Error, kTarget, "invalid IP packet: {}", "invalid IP packet: wire::Error");
    return std::nullopt;
  }
  if (ip->fragment) return std::nullopt;
  auto udp = wire::UdpPacket::new_checked(ip->payload);
  if (!udp) {
    static const common::log::CachedEnabled error_on(common::log::Level::Error, kTarget);
    if (error_on()) {
      packet_lines().emit(common::log::Level::Error, kTarget, "invalid err: {}, src_ip: {}, dst_ip: {}, payload: {}",
                          fmt::format("invalid err: wire::Error, src_ip: {}, dst_ip: {}, payload: {}",
                                      wire::to_string(ip->src), wire::to_string(ip->dst), payload_dump(ip->payload)));
    }
    return std::nullopt;
  }
  const auto data = udp->payload();
  Datagram d{{}, {ip->src, udp->src_port()}, {ip->dst, udp->dst_port()}};
  if (packet.capacity() < device::PacketPool::kReadRoom) {
    const std::size_t length = data.size();
    std::memmove(packet.data(), data.data(), length);
    packet.resize(length);
    d.payload = std::move(static_cast<std::vector<std::uint8_t>&>(packet));
    packet.clear();
  } else {
    d.payload.assign(data.begin(), data.end());
  }
  static const common::log::CachedEnabled trace_on(common::log::Level::Trace, kTarget);
  if (trace_on()) {
    packet_lines().emit(common::log::Level::Trace, kTarget, "created UDP socket for {} <-> {}",
                        fmt::format("created UDP socket for {} <-> {}", socket_address(d.source),
                                    socket_address(d.destination)));
  }
  return d;
}

}  // namespace

std::optional<Datagram> UdpDatagramReader::try_next() {
  while (auto packet = queue_.try_receive()) {
    auto datagram = datagram_of(*packet);
    pool_->give_back(std::move(*packet));  // nothing when the datagram took the buffer
    if (datagram) return datagram;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<Datagram>> UdpDatagramReader::next() {
  for (;;) {
    auto waiter = queue_.item_waiter();
    if (auto d = try_next()) co_return d;
    if (queue_.is_finished()) co_return std::nullopt;
    co_await waiter.wait();
  }
}

void UdpDatagramReader::give_back(std::vector<std::uint8_t> payload) { pool_->give_back(Packet(std::move(payload))); }

std::optional<common::Result<void, common::IoError>> UdpDatagramWriter::poll_ready() {
  if (slot_) return common::Result<void, common::IoError>{};
  auto slot = output_.try_reserve();
  if (!slot) {
    if (slot.error() == common::rt::ReserveError::Full) return std::nullopt;
    return std::unexpected(common::IoError(EIO, "channel closed"));
  }
  slot_.emplace(std::move(*slot));
  return common::Result<void, common::IoError>{};
}

boost::asio::awaitable<common::Result<void, common::IoError>> UdpDatagramWriter::ready() {
  for (;;) {
    auto waiter = output_.room_waiter();
    if (auto r = poll_ready()) co_return std::move(*r);
    co_await waiter.wait();
  }
}

namespace {

std::size_t reply_length(std::size_t payload, const wire::IpEndpoint& source) {
  const std::size_t ip_header = std::holds_alternative<wire::Ipv4Address>(source.addr) ? 20 : 40;
  return ip_header + wire::UdpRepr::header_len() + payload;
}

void build_reply(std::span<const std::uint8_t> payload, const wire::IpEndpoint& source,
                 const wire::IpEndpoint& destination, std::span<std::uint8_t> out) {
  const std::size_t udp_len = wire::UdpRepr::header_len() + payload.size();
  const auto ip = wire::IpRepr::make(source.addr, destination.addr, wire::IpProtocol::Udp, udp_len, kReplyHopLimit);
  const wire::ChecksumModes caps;
  ip.emit(out.first(ip.header_len()), caps);
  wire::UdpRepr{source.port, destination.port}.emit(out.subspan(ip.header_len()), source.addr, destination.addr, payload,
                                                    caps);
}

}  // namespace

std::size_t reply_length(const Datagram& d) { return reply_length(d.payload.size(), d.source); }

void build_reply(const Datagram& d, std::span<std::uint8_t> out) { build_reply(d.payload, d.source, d.destination, out); }

common::Result<void, common::IoError> UdpDatagramWriter::start_send(const Datagram& d) {
  return start_send(d.payload, d.source, d.destination);
}

common::Result<void, common::IoError> UdpDatagramWriter::start_send(std::span<const std::uint8_t> payload,
                                                                    const wire::IpEndpoint& source,
                                                                    const wire::IpEndpoint& destination) {
  if (payload.empty()) return {};
  if (source.addr.index() != destination.addr.index()) {
    return std::unexpected(common::IoError(EBADMSG, "src or destination type unmatch"));
  }
  const bool v4 = std::holds_alternative<wire::Ipv4Address>(source.addr);
  const std::size_t longest = v4 ? 65'535 - 28 : wire::UdpRepr::max_payload;
  if (payload.size() > longest) {
    return std::unexpected(common::IoError(
        EIO, fmt::format("UDP reply packet writer: a payload of {} bytes is longer than the {} an {} packet can carry",
                         payload.size(), longest, v4 ? "IPv4" : "IPv6")));
  }
  if (!slot_) {
    // Callers reserve first; without a reservation the reply takes a free slot or is refused.
    if (auto r = poll_ready(); !r) return std::unexpected(common::IoError(EAGAIN, "output queue is full"));
    else if (!*r) return std::unexpected(common::IoError(EIO, "send error: channel closed"));
  }
  auto slot = std::move(*slot_);
  slot_.reset();
  Packet packet = pool_->take(reply_length(payload.size(), source));
  build_reply(payload, source, destination, packet);
  auto sent = std::move(slot).send(std::move(packet));
  if (!sent) {
    pool_->give_back(std::move(sent.error().value));
    return std::unexpected(common::IoError(EIO, "send error: channel closed"));
  }
  return {};
}

boost::asio::awaitable<common::Result<void, common::IoError>> UdpDatagramWriter::send(const Datagram& d) {
  if (auto r = co_await ready(); !r) co_return r;
  co_return start_send(d);
}

}  // namespace ipstack_bridge::udp
