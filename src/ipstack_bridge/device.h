// The packets of one stack and the virtual device under its TCP part.
//
// A Packet is one whole IPv4 or IPv6 packet with no link-layer header. Packets that the stack
// builds come from the stack's PacketPool, zeroed to their length; the device side gives the
// packets it has written back to the pool, so that a running stack reuses its buffers instead of
// allocating one per segment.
//
// VirtDevice is what the TCP part's interface reads from and writes to: receive() yields one
// packet queued for the interface together with a reserved slot of the stack's output queue for
// its reply, transmit() yields such a slot alone. A slot is reserved before a packet is built, so
// a built packet is never held back or dropped for lack of room; a token dropped unused gives its
// slot back.
//
//   auto [device, feed] = VirtDevice::create(output_sender, 512, 1504, pool);
//   (void)feed.inbound.try_send(std::move(packet));  feed.pending->store(true);
//   if (auto tokens = device.receive()) {
//     std::move(tokens->rx).consume([&](std::span<const std::uint8_t> p) { ... });
//     std::move(tokens->tx).consume(reply_len, [&](std::span<std::uint8_t> out) { ... });
//   }
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/rt/channel.h"

namespace ipstack_bridge::device {

// One packet's bytes, and whether the device that read it vouches for its TCP checksum: only where
// the device completed that checksum itself from these very bytes (a TUN whose kernel left it
// partial), so that the stack's own check could not fail and is skipped. Nothing else sets the
// mark: a new packet, a buffer from the pool and a moved-from packet carry none, and every
// unmarked segment is checked in full.
class Packet : public std::vector<std::uint8_t> {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Bytes::Bytes;
  Packet() = default;
  Packet(Bytes&& bytes) noexcept : Bytes(std::move(bytes)) {}  // NOLINT(google-explicit-constructor): unmarked
  Packet(const Bytes& bytes) : Bytes(bytes) {}                 // NOLINT(google-explicit-constructor)
  Packet(const Packet&) = default;
  Packet(Packet&& other) noexcept
      : Bytes(std::move(other)),
        tcp_checksum_vouched_(std::exchange(other.tcp_checksum_vouched_, false)),
        tcp_checksum_partial_(std::exchange(other.tcp_checksum_partial_, false)) {}
  Packet& operator=(const Packet&) = default;
  Packet& operator=(Packet&& other) noexcept {
    Bytes::operator=(std::move(other));
    tcp_checksum_vouched_ = std::exchange(other.tcp_checksum_vouched_, false);
    tcp_checksum_partial_ = std::exchange(other.tcp_checksum_partial_, false);
    return *this;
  }
  ~Packet() = default;

  bool tcp_checksum_vouched() const { return tcp_checksum_vouched_; }
  // For the device side that completed the checksum (see above), and for the pool that reuses
  // the buffer (false).
  void set_tcp_checksum_vouched(bool vouched) { tcp_checksum_vouched_ = vouched; }
  // Outgoing: a TCP segment the stack built with its checksum field holding the pseudo-header's
  // sum only, for a device that completes it (its checksum offload). Travels like the mark above.
  bool tcp_checksum_partial() const { return tcp_checksum_partial_; }
  void set_tcp_checksum_partial(bool partial) { tcp_checksum_partial_ = partial; }

 private:
  bool tcp_checksum_vouched_ = false;
  bool tcp_checksum_partial_ = false;
};

// Buffers for the packets a stack builds. At most `keep` buffers wait in the pool, and apart from
// them at most `keep` read buffers (take_for_read); buffers given back beyond that are freed, so
// the pool never holds more than a full queue's worth of either.
// Every buffer it hands out has room for at least `room` bytes (the device MTU), so that a buffer
// that last held an ACK need not grow again for a full segment.
class PacketPool {
 public:
  explicit PacketPool(std::size_t keep, std::size_t room = 0) : keep_(keep), room_(room) {}
  // A buffer of `length` zero bytes; it allocates only when no pooled buffer is large enough.
  Packet take(std::size_t length);
  // A buffer holding a copy of `bytes`, on the same terms (no zero fill first).
  Packet take_copy(std::span<const std::uint8_t> bytes);
  // A buffer of `length` bytes (at least kReadRoom) for a device side to read a packet into and
  // hand over whole instead of copying it: from the buffers of that room kept apart from the
  // rest, so that only the bytes beyond what it last held are zeroed. Its bytes are unspecified.
  static constexpr std::size_t kReadRoom = 65'536;
  Packet take_for_read(std::size_t length);
  void give_back(Packet packet);
  // Each of `packets` as above, under one lock (a device side's batch of written packets); those
  // kept are left empty, the rest as they were, to be freed with their owner.
  void give_back(std::span<Packet> packets);
  std::size_t pooled() const;

 private:
  Packet pooled_buffer(std::size_t length);
  // Under the mutex: `packet` moves into its list unless that list is full.
  void keep_locked(Packet& packet);

  const std::size_t keep_;
  const std::size_t room_;
  mutable std::mutex mutex_;
  std::vector<Packet> free_;
  std::vector<Packet> free_read_;  // capacity of kReadRoom or more
};

// The buffers of packets that left their stack for good (a batch of them sent onwards), given
// back on the thread that sent them: a pool on this thread that runs short takes them before it
// allocates. A stack's own packets leave with the batches they ride in and never come back to its
// pool, which would otherwise allocate a buffer a packet it builds. Buffers of a read's room or
// without capacity are left to their owner, and at most kSpentBuffers wait on a thread, so a
// thread that runs no stack holds little. Those kept are left empty, the rest as they were.
inline constexpr std::size_t kSpentBuffers = 64;
void give_back_spent(std::span<std::vector<std::uint8_t>> buffers);

// One reserved slot of the output queue. A token lives within the interface's poll that took it,
// and so never outlives its device, which keeps the pool: it holds the pool by pointer, which
// costs no reference count a packet.
class TxToken {
 public:
  TxToken(common::rt::Permit<Packet> permit, PacketPool& pool) : permit_(std::move(permit)), pool_(&pool) {}
  // Builds a packet of `length` zero bytes, lets `fill` write it whole, and places it in the
  // slot. Never waits; a packet whose queue has meanwhile lost its reader goes back to the pool.
  template <typename Fill>
  void consume(std::size_t length, Fill&& fill) && {
    Packet packet = pool_->take(length);
    fill(std::span<std::uint8_t>(packet));
    packet.set_tcp_checksum_partial(tcp_checksum_partial_);
    auto sent = std::move(permit_).send(std::move(packet));
    if (!sent) pool_->give_back(std::move(sent.error().value));
  }
  // The packet about to be built is a TCP segment whose checksum the device completes (see
  // Packet::tcp_checksum_partial).
  void leave_tcp_checksum_partial() { tcp_checksum_partial_ = true; }

 private:
  common::rt::Permit<Packet> permit_;
  PacketPool* pool_;
  bool tcp_checksum_partial_ = false;
};

// One packet taken from the device's inbound queue; like a TxToken, it never outlives its device.
class RxToken {
 public:
  RxToken(Packet packet, PacketPool& pool) : packet_(std::move(packet)), pool_(&pool) {}
  RxToken(RxToken&& other) noexcept : packet_(std::move(other.packet_)), pool_(std::exchange(other.pool_, nullptr)) {}
  RxToken& operator=(RxToken&& other) noexcept {
    if (this != &other) {
      if (pool_) pool_->give_back(std::move(packet_));
      packet_ = std::move(other.packet_);
      pool_ = std::exchange(other.pool_, nullptr);
    }
    return *this;
  }
  ~RxToken() {
    if (pool_) pool_->give_back(std::move(packet_));
  }
  bool tcp_checksum_vouched() const { return packet_.tcp_checksum_vouched(); }
  // Shows the packet to `process`; its buffer then goes to the pool.
  template <typename Process>
  decltype(auto) consume(Process&& process) && {
    return process(std::span<const std::uint8_t>(packet_));
  }

 private:
  Packet packet_;
  PacketPool* pool_;
};

// What the TCP part's packet input keeps: the device's inbound queue and the flag it sets after
// queuing a packet.
struct FeedHandle {
  common::rt::BoundedSender<Packet> inbound;
  std::shared_ptr<std::atomic<bool>> pending;
};

class VirtDevice {
 public:
  struct Received {
    RxToken rx;
    TxToken tx;
  };

  // `inbound_capacity` is at least 1.
  static std::pair<VirtDevice, FeedHandle> create(common::rt::BoundedSender<Packet> output,
                                                  std::size_t inbound_capacity, std::size_t mtu,
                                                  std::shared_ptr<PacketPool> pool);

  // One inbound packet with a slot for its reply; nothing while the output queue has no free
  // slot (the interface takes no input it could not answer) or no packet waits, which also
  // clears the pending flag.
  std::optional<Received> receive();
  // A slot of the output queue; nothing when it is full or closed.
  std::optional<TxToken> transmit();
  // Whether the output queue has a free slot now (the slot is not kept).
  enum class OutputRoom : std::uint8_t { Free, Full, Closed };
  OutputRoom output_room();
  std::size_t mtu() const { return mtu_; }
  // Set by the packet input after queuing, cleared when receive() finds the queue empty.
  bool inbound_pending() const { return pending_->load(std::memory_order_acquire); }
  // Registers a wait for the next inbound packet and for room in the output queue (the TCP part's
  // wake-ups), before the checks they guard.
  common::rt::Notify::Waiter inbound_waiter() { return inbound_.item_waiter(); }
  common::rt::Notify::Waiter output_room_waiter() { return output_.room_waiter(); }

 private:
  VirtDevice(common::rt::BoundedSender<Packet> output, common::rt::Receiver<Packet> inbound,
             std::shared_ptr<std::atomic<bool>> pending, std::size_t mtu, std::shared_ptr<PacketPool> pool)
      : output_(std::move(output)),
        inbound_(std::move(inbound)),
        pending_(std::move(pending)),
        mtu_(mtu),
        pool_(std::move(pool)) {}

  common::rt::BoundedSender<Packet> output_;
  common::rt::Receiver<Packet> inbound_;
  std::shared_ptr<std::atomic<bool>> pending_;
  std::size_t mtu_;
  std::shared_ptr<PacketPool> pool_;
};

}  // namespace ipstack_bridge::device
