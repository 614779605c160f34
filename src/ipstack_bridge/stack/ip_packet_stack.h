// IpPacketStack: one stack's face towards its packet device. The sink takes the raw IP packets a
// paired device sent, checks their headers, asks the stack's filters and routes each by protocol
// (UDP to the UDP part, TCP, ICMP and ICMPv6 to the TCP part) into bounded queues; the stream
// yields the packets the stack sends back, in the order they were queued. Nothing reassembles:
// an IPv4 UDP fragment (More Fragments or a nonzero offset) is dropped.
//
//   auto [sink, stream] = std::move(handles.stack).split();
//   // device ingress task
//   if (auto r = co_await sink.send(std::move(packet)); !r) log(r.error().text());   // waits while full
//   // device egress task
//   while (auto p = co_await stream.next()) { write(*p); stream.recycle(std::move(*p)); }
//
// The sink holds at most one packet that it accepted but could not place yet (its queue full):
// poll_flush() then answers pending and the device ingress waits, which is the stack's
// backpressure; nothing is dropped silently for lack of room. The two halves may be used by two
// tasks at once. Dropping the sink closes the UDP and TCP queues; the stream ends once every
// sender of the output queue (the TCP part's device, the UDP writer) is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/io_error.h"
#include "common/result.h"
#include "common/rt/channel.h"
#include "ipstack/wire/ip.h"
#include "ipstack_bridge/device.h"
#include "ipstack_bridge/stack/options.h"

namespace ipstack_bridge::stack {

using device::Packet;

class PacketSink {
 public:
  struct Senders {
    std::optional<common::rt::BoundedSender<Packet>> udp;
    std::optional<common::rt::BoundedSender<Packet>> tcp;
    std::optional<common::rt::BoundedSender<Packet>> icmp;  // a second sender on the TCP queue
  };
  // `pool`, when given, is the stack's, which the parts give the packets they took back to.
  PacketSink(Senders senders, std::vector<IpFilter> filters, std::shared_ptr<device::PacketPool> pool = nullptr)
      : senders_(std::move(senders)), filters_(std::move(filters)), pool_(std::move(pool)) {}

  // A copy of `bytes` for start_send or send, in a buffer of the stack's pool when the sink has
  // one: the packets a device writes in then reuse the buffers the stack's parts gave back
  // instead of allocating one each.
  Packet take(std::span<const std::uint8_t> bytes) const {
    return pool_ ? pool_->take_copy(bytes) : Packet(bytes.begin(), bytes.end());
  }

  // Checks and classifies `packet`; it becomes the pending packet or is dropped. Never waits. A
  // packet still pending (no flush in between) is dropped and replaced. Invalid input (EINVAL)
  // "invalid IP packet: wire::Error" for a packet that is not IPv4 or IPv6 or whose lengths do
  // not hold; the sink stays usable.
  common::Result<void, common::IoError> start_send(Packet packet);
  // Delivers the pending packet without waiting: nullopt while its queue is full (the packet
  // stays pending); success when nothing is pending any more (also when its part is off and the
  // packet was dropped); broken pipe (EPIPE) "channel is closed" when the queue's reader is gone.
  std::optional<common::Result<void, common::IoError>> poll_flush();
  // poll_flush(), waiting for room while the queue is full.
  boost::asio::awaitable<common::Result<void, common::IoError>> flush();
  // Waits until nothing is pending, then takes `packet` and delivers it, waiting for room.
  boost::asio::awaitable<common::Result<void, common::IoError>> send(Packet packet);
  bool has_pending() const { return pending_.has_value(); }

 private:
  struct Pending {
    Packet packet;
    ipstack::wire::IpProtocol protocol;
  };
  common::rt::BoundedSender<Packet>* sender_for(ipstack::wire::IpProtocol protocol);

  Senders senders_;
  std::vector<IpFilter> filters_;
  std::shared_ptr<device::PacketPool> pool_;
  std::optional<Pending> pending_;
};

class PacketStream {
 public:
  PacketStream(common::rt::Receiver<Packet> output, std::shared_ptr<device::PacketPool> pool)
      : output_(std::move(output)), pool_(std::move(pool)) {}

  // The next packet; nullopt once every sender of the output queue is gone.
  boost::asio::awaitable<std::optional<Packet>> next() { return output_.receive(); }
  // A packet when one is queued, without waiting.
  std::optional<Packet> try_next() { return output_.try_receive(); }
  // No packet will ever come again.
  bool finished() const { return output_.is_finished(); }
  // Registers a wait for the next packet, before a try_next() it guards.
  common::rt::Notify::Waiter waiter() { return output_.item_waiter(); }
  // Gives a packet that the device side has written back to the stack's pool.
  void recycle(Packet packet) { pool_->give_back(std::move(packet)); }
  // A batch of written packets back to the pool at once (one lock for the batch).
  void recycle(std::span<Packet> packets) { pool_->give_back(packets); }
  // A copy of `bytes` in a buffer of the stack's pool, for a packet the device side is about to
  // hand to the sink: the two sides then trade buffers instead of allocating one per packet.
  Packet take(std::span<const std::uint8_t> bytes) { return pool_->take_copy(bytes); }
  // A buffer of the pool to read a large packet into and hand to the sink whole (no copy); see
  // device::PacketPool::take_for_read.
  Packet take_for_read(std::size_t length) { return pool_->take_for_read(length); }

 private:
  common::rt::Receiver<Packet> output_;
  std::shared_ptr<device::PacketPool> pool_;
};

struct IpPacketStack {
  PacketSink sink;
  PacketStream stream;
  std::pair<PacketSink, PacketStream> split() && { return {std::move(sink), std::move(stream)}; }
};

}  // namespace ipstack_bridge::stack
