#include "ipstack_bridge/stack/ip_packet_stack.h"

#include <cerrno>

#include <fmt/format.h>

#include "common/log.h"
#include "common/log_limit.h"
#include "ipstack/wire/address.h"

namespace ipstack_bridge::stack {

namespace {

namespace wire = ipstack::wire;
constexpr std::string_view kTarget = "ipstack_bridge::stack";

// Every line a packet can cause shares one per-text budget (a device can send any number).
common::log_limit::LogLimit& packet_lines() {
  static common::log_limit::LogLimit limit;
  return limit;
}

struct Addresses {
  wire::IpAddress src;
  wire::IpAddress dst;
  wire::IpProtocol protocol;
  bool fragment = false;  // IPv4 More Fragments set or a nonzero offset
};

// The header checks of the sink: lengths only, no checksum, no extension headers followed.
wire::Result<Addresses> classify(std::span<const std::uint8_t> packet) {
  switch (packet[0] >> 4) {
    case 4: {
      auto v4 = wire::Ipv4Packet::new_checked(packet);
      if (!v4) return std::unexpected(v4.error());
      return Addresses{v4->src_addr(), v4->dst_addr(), v4->next_header(), v4->more_frags() || v4->frag_offset() != 0};
    }
    case 6: {
      auto v6 = wire::Ipv6Packet::new_checked(packet);
      if (!v6) return std::unexpected(v6.error());
      return Addresses{v6->src_addr(), v6->dst_addr(), v6->next_header()};
    }
    default:
      return std::unexpected(wire::Error{});
  }
}

}  // namespace

common::Result<void, common::IoError> PacketSink::start_send(Packet packet) {
  pending_.reset();
  if (packet.empty()) return {};
  auto addresses = classify(packet);
  if (!addresses) return std::unexpected(common::IoError(EINVAL, "invalid IP packet: wire::Error"));
  for (const auto& filter : filters_) {
    if (!filter(addresses->src, addresses->dst)) {
      static const common::log::CachedEnabled trace_on(common::log::Level::Trace, kTarget);
      if (trace_on()) {
        packet_lines().emit(common::log::Level::Trace, kTarget, "IP packet {} -> {} (allowed? {}) throwing away",
                            fmt::format("IP packet {} -> {} (allowed? {}) throwing away",
                                        wire::to_string(addresses->src), wire::to_string(addresses->dst), false));
      }
      return {};
    }
  }
  // Nothing reassembles fragments, and the UDP part reads whatever follows an IP header as a UDP
  // header: a fragment would leave as a datagram of its own, a later one with its payload bytes
  // taken for ports. It is dropped silently, as the interface drops fragments of the other
  // protocols.
  if (addresses->protocol == wire::IpProtocol::Udp && addresses->fragment) return {};
  switch (addresses->protocol) {
    case wire::IpProtocol::Icmp:
    case wire::IpProtocol::Tcp:
    case wire::IpProtocol::Udp:
    case wire::IpProtocol::Icmpv6:
      pending_.emplace(Pending{std::move(packet), addresses->protocol});
      return {};
    default: {
      static const common::log::CachedEnabled debug_on(common::log::Level::Debug, kTarget);
      if (debug_on()) {
        packet_lines().emit(common::log::Level::Debug, kTarget, "tun IP packet ignored (protocol: {})",
                            fmt::format("tun IP packet ignored (protocol: {})", wire::protocol_name(addresses->protocol)));
      }
      return {};
    }
  }
}

common::rt::BoundedSender<Packet>* PacketSink::sender_for(wire::IpProtocol protocol) {
  std::optional<common::rt::BoundedSender<Packet>>* sender = nullptr;
  switch (protocol) {
    case wire::IpProtocol::Udp: sender = &senders_.udp; break;
    case wire::IpProtocol::Tcp: sender = &senders_.tcp; break;
    default: sender = &senders_.icmp; break;  // ICMP and ICMPv6
  }
  return *sender ? &**sender : nullptr;
}

std::optional<common::Result<void, common::IoError>> PacketSink::poll_flush() {
  if (!pending_) return common::Result<void, common::IoError>{};
  auto* sender = sender_for(pending_->protocol);
  if (!sender) {
    pending_.reset();  // its part is off
    return common::Result<void, common::IoError>{};
  }
  auto slot = sender->try_reserve();
  if (!slot) {
    if (slot.error() == common::rt::ReserveError::Full) return std::nullopt;
    pending_.reset();
    return std::unexpected(common::IoError(EPIPE, "channel is closed"));
  }
  Packet packet = std::move(pending_->packet);
  pending_.reset();
  if (!std::move(*slot).send(std::move(packet))) return std::unexpected(common::IoError(EPIPE, "channel is closed"));
  return common::Result<void, common::IoError>{};
}

boost::asio::awaitable<common::Result<void, common::IoError>> PacketSink::flush() {
  for (;;) {
    auto* sender = pending_ ? sender_for(pending_->protocol) : nullptr;
    if (!sender) co_return *poll_flush();
    auto waiter = sender->room_waiter();
    if (auto done = poll_flush()) co_return std::move(*done);
    co_await waiter.wait();
  }
}

boost::asio::awaitable<common::Result<void, common::IoError>> PacketSink::send(Packet packet) {
  // With room in the queue (the usual case) the packet is placed without a wait.
  if (pending_) {
    if (auto ready = co_await flush(); !ready) co_return ready;
  }
  if (auto started = start_send(std::move(packet)); !started) co_return started;
  if (auto placed = poll_flush()) co_return std::move(*placed);
  co_return co_await flush();
}

}  // namespace ipstack_bridge::stack
