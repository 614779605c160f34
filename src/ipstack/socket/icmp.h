// The ICMP socket of the stack's socket set: bound to an echo identifier or to a UDP port (it then
// takes the errors about datagrams sent from that port). Each stored packet is a whole ICMPv4 or
// ICMPv6 message, with the remote address as its metadata.
//
//   ipstack::socket::IcmpSocket icmp({8, 4096}, {8, 4096});
//   icmp.bind(ipstack::socket::IcmpSocket::Ident{0x1234});
//   if (icmp.accepts(src, dst, repr)) icmp.process(src, dst, repr);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/io_error.h"
#include "common/log.h"
#include "common/result.h"
#include "ipstack/socket/datagram.h"
#include "ipstack/socket/udp.h"
#include "ipstack/storage/packet_buffer.h"
#include "ipstack/wire/address.h"
#include "ipstack/wire/icmp.h"

namespace ipstack::socket {

inline constexpr std::string_view kIcmpTarget = "ipstack::socket::icmp";

using IcmpRepr = std::variant<wire::Icmpv4Repr, wire::Icmpv6Repr>;

class IcmpSocket {
 public:
  struct Ident {
    std::uint16_t id = 0;
  };
  using Endpoint = std::variant<std::monostate, Ident, wire::BoundEndpoint>;

  IcmpSocket(BufferSize rx, BufferSize tx) : rx_(rx.packets, rx.bytes), tx_(tx.packets, tx.bytes) {}

  // Once; a UDP binding needs a nonzero port.
  common::Result<void, common::IoError> bind(const Endpoint& endpoint);
  bool is_open() const { return !std::holds_alternative<std::monostate>(endpoint_); }
  common::Result<void, common::IoError> set_hop_limit(std::optional<std::uint8_t> hop_limit) {
    if (auto ok = check_hop_limit(hop_limit); !ok) return ok;
    hop_limit_ = hop_limit;
    return {};
  }

  // Queues a whole ICMP message for `remote`; it must be at least an 8-byte header. EAGAIN when
  // the send buffer is full, EINVAL for a message it could never hold.
  common::Result<void, common::IoError> send_slice(std::span<const std::uint8_t> message,
                                                  const wire::IpAddress& remote);
  // EAGAIN when none; EINVAL when `out` is smaller than the message, which stays queued.
  common::Result<std::pair<std::size_t, wire::IpAddress>, common::IoError> recv_slice(std::span<std::uint8_t> out) {
    return receive_into(rx_, out);
  }
  bool can_recv() const { return !rx_.is_empty(); }
  // Something waits to be sent (the interface then polls the socket at once).
  bool send_queued() const { return !tx_.is_empty(); }

  bool accepts(const wire::IpAddress& src, const wire::IpAddress& dst, const IcmpRepr& repr) const;
  // Stores the message re-emitted with its checksum; a full receive buffer drops it (traced).
  void process(const wire::IpAddress& src, const wire::IpAddress& dst, const IcmpRepr& repr);

  // Sends at most one queued message. `first_ipv4` is the interface's first own IPv4 address,
  // `select_source(remote) -> optional<IpAddress>` its IPv6 source selection, and
  // `transmit(ip, icmp_repr) -> bool` emits, false when the device has no transmit slot.
  template <typename SelectSource, typename Transmit>
  Dispatched dispatch(std::optional<wire::Ipv4Address> first_ipv4, SelectSource&& select_source,
                      Transmit&& transmit) {
    Dispatched result = Dispatched::Empty;
    tx_.dequeue_with([&](wire::IpAddress& remote, std::span<const std::uint8_t> message) {
      common::log::trace(kIcmpTarget,
                         fmt::format("icmp:{}: sending {} octets", wire::to_string(remote), message.size()));
      std::optional<wire::IpAddress> src;
      if (std::holds_alternative<wire::Ipv4Address>(remote)) {
        if (!first_ipv4) {
          common::log::trace(kIcmpTarget, fmt::format("icmp:{}: not find suitable source address, dropping",
                                                      wire::to_string(remote)));
          result = Dispatched::Dropped;
          return true;
        }
        src = *first_ipv4;
      } else {
        src = select_source(remote);
        if (!src || !same_family(*src, remote)) {
          common::log::trace(kIcmpTarget, fmt::format("icmp:{}: not find suitable source address, dropping",
                                                      wire::to_string(remote)));
          result = Dispatched::Dropped;
          return true;
        }
      }
      auto repr = reparse(*src, remote, message);
      if (!repr) {
        common::log::trace(kIcmpTarget,
                           fmt::format("icmp:{}: malformed packet in queue, dropping", wire::to_string(remote)));
        result = Dispatched::Dropped;
        return true;
      }
      const auto proto = std::holds_alternative<wire::Icmpv4Repr>(*repr) ? wire::IpProtocol::Icmp
                                                                          : wire::IpProtocol::Icmpv6;
      const std::size_t len = std::visit([](const auto& r) { return r.buffer_len(); }, *repr);
      const auto ip = wire::IpRepr::make(*src, remote, proto, len, hop_limit_.value_or(kDefaultHopLimit));
      return settle(result, transmit(std::as_const(ip), std::as_const(*repr)));
    });
    return result;
  }

 private:
  // The stored bytes read back with every checksum check off.
  static std::optional<IcmpRepr> reparse(const wire::IpAddress& src, const wire::IpAddress& dst,
                                         std::span<const std::uint8_t> message);

  Endpoint endpoint_;
  std::optional<std::uint8_t> hop_limit_;
  storage::PacketBuffer<wire::IpAddress> rx_;
  storage::PacketBuffer<wire::IpAddress> tx_;
};

}  // namespace ipstack::socket
