// The UDP socket of the stack's socket set: a bound port (and optional address), a receive and a
// transmit packet buffer, and the hooks the interface calls (accepts, process, dispatch).
//
//   ipstack::socket::UdpSocket udp({16, 8192}, {16, 8192});
//   udp.bind({std::nullopt, 5353});
//   if (udp.accepts(src, dst, repr)) udp.process(src, dst, repr, payload);
//   udp.dispatch(select_source, [&](const IpRepr& ip, const UdpRepr& u, auto payload) { return device_slot(...); });
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/io_error.h"
#include "common/log.h"
#include "common/result.h"
#include "ipstack/socket/datagram.h"
#include "ipstack/storage/packet_buffer.h"
#include "ipstack/wire/address.h"
#include "ipstack/wire/udp.h"

namespace ipstack::socket {

inline constexpr std::string_view kUdpTarget = "ipstack::socket::udp";
struct UdpMeta {
  wire::IpEndpoint remote;
  std::optional<wire::IpAddress> local;
};

class UdpSocket {
 public:
  UdpSocket(BufferSize rx, BufferSize tx) : rx_(rx.packets, rx.bytes), tx_(tx.packets, tx.bytes) {}

  // A nonzero port, once; an address, when given, must be a unicast one.
  common::Result<void, common::IoError> bind(const wire::BoundEndpoint& endpoint);
  bool is_open() const { return endpoint_.port != 0; }
  const wire::BoundEndpoint& endpoint() const { return endpoint_; }
  std::optional<std::uint8_t> hop_limit() const { return hop_limit_; }
  common::Result<void, common::IoError> set_hop_limit(std::optional<std::uint8_t> hop_limit) {
    if (auto ok = check_hop_limit(hop_limit); !ok) return ok;
    hop_limit_ = hop_limit;
    return {};
  }

  // Queues one datagram to `remote`, from `local` when given. The whole datagram or nothing:
  // EAGAIN while the send buffer is full, EINVAL for a datagram it could never hold.
  common::Result<void, common::IoError> send_slice(std::span<const std::uint8_t> data, const wire::IpEndpoint& remote,
                                                  std::optional<wire::IpAddress> local = std::nullopt);
  // Copies the head datagram into `out` and removes it. EAGAIN when none; EINVAL when `out` is
  // smaller than the datagram, which then stays queued (nothing is cut).
  common::Result<std::pair<std::size_t, UdpMeta>, common::IoError> recv_slice(std::span<std::uint8_t> out) {
    return receive_into(rx_, out);
  }
  // The head datagram without removing it, valid until the next change of the socket.
  std::optional<std::pair<UdpMeta, std::span<const std::uint8_t>>> peek();
  bool can_send() const { return !tx_.is_full(); }
  bool can_recv() const { return !rx_.is_empty(); }
  // Something waits to be sent (the interface then polls the socket at once).
  bool send_queued() const { return !tx_.is_empty(); }

  bool accepts(const wire::IpAddress& src, const wire::IpAddress& dst, const wire::UdpRepr& repr) const;
  // Stores a datagram that `accepts`; a full receive buffer drops it (traced), never blocks.
  void process(const wire::IpAddress& src, const wire::IpAddress& dst, const wire::UdpRepr& repr,
               std::span<const std::uint8_t> payload);

  // Sends at most one queued datagram. `select_source(remote) -> optional<IpAddress>` is the
  // interface's source address selection; `transmit(ip, udp, payload) -> bool` emits the packet
  // and returns false when the device has no transmit slot.
  template <typename SelectSource, typename Transmit>
  Dispatched dispatch(SelectSource&& select_source, Transmit&& transmit) {
    Dispatched result = Dispatched::Empty;
    tx_.dequeue_with([&](UdpMeta& meta, std::span<const std::uint8_t> payload) {
      std::optional<wire::IpAddress> src = meta.local ? meta.local : endpoint_.addr;
      if (!src) src = select_source(meta.remote.addr);
      if (!src || !same_family(*src, meta.remote.addr)) {
        common::log::trace(kUdpTarget, fmt::format("udp:{}:{}: cannot find suitable source address, dropping.",
                                                   wire::to_string(endpoint_), wire::to_string(meta.remote)));
        result = Dispatched::Dropped;
        return true;
      }
      common::log::trace(kUdpTarget, fmt::format("udp:{}:{}: sending {} octets", wire::to_string(endpoint_),
                                                 wire::to_string(meta.remote), payload.size()));
      const wire::UdpRepr repr{endpoint_.port, meta.remote.port};
      const auto ip = wire::IpRepr::make(*src, meta.remote.addr, wire::IpProtocol::Udp,
                                         wire::UdpRepr::header_len() + payload.size(),
                                         hop_limit_.value_or(kDefaultHopLimit));
      return settle(result, transmit(std::as_const(ip), repr, payload));
    });
    return result;
  }

 private:
  wire::BoundEndpoint endpoint_;
  std::optional<std::uint8_t> hop_limit_;
  storage::PacketBuffer<UdpMeta> rx_;
  storage::PacketBuffer<UdpMeta> tx_;
};

}  // namespace ipstack::socket
