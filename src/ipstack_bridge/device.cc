#include "ipstack_bridge/device.h"

#include <algorithm>

namespace ipstack_bridge::device {

namespace {

// The spent buffers given back on this thread (give_back_spent).
std::vector<std::vector<std::uint8_t>>& spent_buffers() {
  thread_local std::vector<std::vector<std::uint8_t>> spent;
  return spent;
}

}  // namespace

void give_back_spent(std::span<std::vector<std::uint8_t>> buffers) {
  auto& spent = spent_buffers();
  for (auto& buffer : buffers) {
    if (spent.size() >= kSpentBuffers) return;
    if (buffer.capacity() == 0 || buffer.capacity() >= PacketPool::kReadRoom) continue;
    if (spent.capacity() == 0) spent.reserve(kSpentBuffers);
    spent.push_back(std::move(buffer));
    buffer.clear();  // a moved-from vector is only valid: this one is empty
  }
}

Packet PacketPool::pooled_buffer(std::size_t length) {
  Packet packet;
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    // The most recently returned buffer first: it is the likeliest to be warm. A read buffer only
    // when no other waits: zeroing it again at its next read costs less than an allocation now.
    auto& list = free_.empty() ? free_read_ : free_;
    if (!list.empty()) {
      packet = std::move(list.back());
      list.pop_back();
      found = true;
    }
  }
  if (!found) {
    if (auto& spent = spent_buffers(); !spent.empty()) {
      packet = std::move(spent.back());
      spent.pop_back();
      packet.clear();
    }
  }
  packet.reserve(std::max(length, room_));
  packet.set_tcp_checksum_vouched(false);  // the marks were the last packet's, not this buffer's
  packet.set_tcp_checksum_partial(false);
  return packet;
}

Packet PacketPool::take(std::size_t length) {
  Packet packet = pooled_buffer(length);
  packet.assign(length, 0);
  return packet;
}

Packet PacketPool::take_copy(std::span<const std::uint8_t> bytes) {
  Packet packet = pooled_buffer(bytes.size());
  packet.assign(bytes.begin(), bytes.end());
  return packet;
}

Packet PacketPool::take_for_read(std::size_t length) {
  length = std::max(length, kReadRoom);
  Packet packet;
  {
    std::lock_guard lock(mutex_);
    if (!free_read_.empty()) {
      packet = std::move(free_read_.back());
      free_read_.pop_back();
    }
  }
  packet.set_tcp_checksum_vouched(false);
  packet.set_tcp_checksum_partial(false);
  packet.resize(length);
  return packet;
}

void PacketPool::give_back(Packet packet) {
  if (packet.capacity() == 0) return;
  std::lock_guard lock(mutex_);
  keep_locked(packet);
}

void PacketPool::give_back(std::span<Packet> packets) {
  std::lock_guard lock(mutex_);
  for (auto& packet : packets) {
    if (packet.capacity() != 0) keep_locked(packet);
  }
}

void PacketPool::keep_locked(Packet& packet) {
  // A read buffer goes back among its own kind: a small packet built in it would leave most of its
  // room to be zeroed again at the next read.
  const bool read_room = packet.capacity() >= kReadRoom;
  auto& list = read_room ? free_read_ : free_;
  if (list.size() >= keep_) return;  // left to its owner, which frees it
  if (list.capacity() == 0) list.reserve(keep_);
  list.push_back(std::move(packet));
}

std::size_t PacketPool::pooled() const {
  std::lock_guard lock(mutex_);
  return free_.size() + free_read_.size();
}

std::pair<VirtDevice, FeedHandle> VirtDevice::create(common::rt::BoundedSender<Packet> output,
                                                     std::size_t inbound_capacity, std::size_t mtu,
                                                     std::shared_ptr<PacketPool> pool) {
  auto [inbound_tx, inbound_rx] = common::rt::bounded_channel<Packet>(inbound_capacity);
  auto pending = std::make_shared<std::atomic<bool>>(false);
  FeedHandle feed{std::move(inbound_tx), pending};
  return {VirtDevice(std::move(output), std::move(inbound_rx), std::move(pending), mtu, std::move(pool)),
          std::move(feed)};
}

std::optional<VirtDevice::Received> VirtDevice::receive() {
  // Every poll ends on an empty inbound queue: looked at first, that costs one lock, where a slot
  // reserved for a reply to nothing costs two and a wake of the queue's room waiters.
  if (!inbound_.is_ready()) {
    pending_->store(false, std::memory_order_release);
    return std::nullopt;
  }
  auto slot = output_.try_reserve();
  if (!slot) return std::nullopt;
  auto packet = inbound_.try_receive();
  if (!packet) {
    pending_->store(false, std::memory_order_release);
    return std::nullopt;  // the slot goes back as `slot` leaves
  }
  return Received{RxToken(std::move(*packet), *pool_), TxToken(std::move(*slot), *pool_)};
}

VirtDevice::OutputRoom VirtDevice::output_room() {
  auto slot = output_.try_reserve();
  if (slot) return OutputRoom::Free;
  return slot.error() == common::rt::ReserveError::Closed ? OutputRoom::Closed : OutputRoom::Full;
}

std::optional<TxToken> VirtDevice::transmit() {
  auto slot = output_.try_reserve();
  if (!slot) return std::nullopt;
  return TxToken(std::move(*slot), *pool_);
}

}  // namespace ipstack_bridge::device
