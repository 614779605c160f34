// The UDP part of a stack: no sockets and no per-flow state. The reader turns each UDP packet the
// sink routed to it into a datagram (payload, source, destination); the writer builds a complete
// IPv4 or IPv6 packet with a UDP header around a reply and places it in the stack's output queue.
//
//   auto [reader, writer] = std::move(*handles.udp).split();
//   while (auto d = co_await reader.next()) {
//     ...
//     if (auto sent = co_await writer.send({reply, d->destination, d->source}); !sent) ...;
//   }
//
// A packet whose IP or UDP header does not hold is logged (under the per-text limit) and skipped;
// it never ends the reader. An IPv4 fragment is never a datagram. The UDP checksum of incoming
// packets is not verified. Replies leave with TTL and hop limit 20, identification 0 and Don't
// Fragment.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/io_error.h"
#include "common/result.h"
#include "common/rt/channel.h"
#include "ipstack/wire/address.h"
#include "ipstack_bridge/device.h"

namespace ipstack_bridge::udp {

using device::Packet;

struct Datagram {
  std::vector<std::uint8_t> payload;
  ipstack::wire::IpEndpoint source;
  ipstack::wire::IpEndpoint destination;
  friend bool operator==(const Datagram&, const Datagram&) = default;
};

inline constexpr std::uint8_t kReplyHopLimit = 20;

class UdpDatagramReader {
 public:
  explicit UdpDatagramReader(common::rt::Receiver<Packet> queue, std::shared_ptr<device::PacketPool> pool)
      : queue_(std::move(queue)), pool_(std::move(pool)) {}
  // The next datagram; nullopt once the sink is gone and the queue drained.
  boost::asio::awaitable<std::optional<Datagram>> next();
  // A datagram when one is queued, skipping malformed packets, without waiting.
  std::optional<Datagram> try_next();
  bool finished() const { return queue_.is_finished(); }
  // A datagram's payload the caller is done with: its buffer goes back to the stack's packets,
  // which a datagram's payload takes from (a payload it holds on to is simply freed).
  void give_back(std::vector<std::uint8_t> payload);
  common::rt::Notify::Waiter waiter() { return queue_.item_waiter(); }

 private:
  common::rt::Receiver<Packet> queue_;
  std::shared_ptr<device::PacketPool> pool_;
};

class UdpDatagramWriter {
 public:
  UdpDatagramWriter(common::rt::BoundedSender<Packet> output, std::shared_ptr<device::PacketPool> pool)
      : output_(std::move(output)), pool_(std::move(pool)) {}

  // Reserves a slot of the output queue without waiting: nullopt while it is full; other (EIO)
  // "channel closed" once the stream is gone. A reservation already held answers ready.
  std::optional<common::Result<void, common::IoError>> poll_ready();
  // poll_ready(), waiting while the queue is full.
  boost::asio::awaitable<common::Result<void, common::IoError>> ready();
  // Builds the reply into the reserved slot; call only after ready. An empty payload sends
  // nothing. Invalid data (EBADMSG) "src or destination type unmatch" when the two addresses are
  // of different families; other (EIO) for a payload too long for the length fields (65,507
  // bytes over IPv4, 65,527 over IPv6) and "send error: channel closed" when the stream went.
  common::Result<void, common::IoError> start_send(const Datagram& datagram);
  // The same for a payload the caller keeps (copied once, into the packet).
  common::Result<void, common::IoError> start_send(std::span<const std::uint8_t> payload,
                                                   const ipstack::wire::IpEndpoint& source,
                                                   const ipstack::wire::IpEndpoint& destination);
  // ready(), then start_send().
  boost::asio::awaitable<common::Result<void, common::IoError>> send(const Datagram& datagram);

 private:
  common::rt::BoundedSender<Packet> output_;
  std::shared_ptr<device::PacketPool> pool_;
  std::optional<common::rt::Permit<Packet>> slot_;
};

struct UdpDatagramSocket {
  UdpDatagramReader reader;
  UdpDatagramWriter writer;
  std::pair<UdpDatagramReader, UdpDatagramWriter> split() && { return {std::move(reader), std::move(writer)}; }
};

// The reply packet of `datagram` as the writer builds it, into `out` of exactly reply_length()
// bytes. Families must agree and the payload fit.
std::size_t reply_length(const Datagram& datagram);
void build_reply(const Datagram& datagram, std::span<std::uint8_t> out);

}  // namespace ipstack_bridge::udp
