// Whole datagrams with a metadata record each, every payload kept contiguous: a packet that
// would straddle the end of the storage is placed at the front after a padding entry.
//
//   ipstack::storage::PacketBuffer<Meta> buffer(/*packets=*/16, /*payload bytes=*/8192);
//   if (auto space = buffer.enqueue(n, meta)) std::copy_n(data, n, space->begin());
//   buffer.dequeue_with([](Meta& meta, std::span<const std::uint8_t> payload) { return send(...); });
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/result.h"
#include "ipstack/storage/ring_buffer.h"

namespace ipstack::storage {

// No room for the packet, or no metadata entry left.
struct Full {
  friend bool operator==(Full, Full) = default;
};

enum class Dequeued : std::uint8_t { Empty, Refused, Taken };

template <typename H>
class PacketBuffer {
 public:
  PacketBuffer(std::size_t packet_capacity, std::size_t payload_capacity)
      : entries_(packet_capacity), payload_(payload_capacity) {}

  std::size_t packet_capacity() const { return entries_.size(); }
  std::size_t payload_capacity() const { return payload_.capacity(); }
  // Stored entries, padding included.
  std::size_t entry_count() const { return count_; }
  bool is_empty() const { return count_ == 0; }
  bool is_full() const { return count_ == entries_.size(); }

  // Stores the metadata and returns `size` contiguous payload bytes for the caller to fill.
  // A refusal after a padding entry was placed leaves the padding in place.
  common::Result<std::span<std::uint8_t>, Full> enqueue(std::size_t size, H header) {
    if (payload_.capacity() < size || is_full()) return std::unexpected(Full{});
    if (payload_.is_empty()) payload_.clear();
    if (payload_.window() < size) return std::unexpected(Full{});
    const std::size_t contiguous = payload_.contiguous_window();
    if (contiguous < size) {
      if (payload_.window() - contiguous < size) return std::unexpected(Full{});
      push({contiguous, std::nullopt});
      payload_.enqueue_unallocated(contiguous);
      if (is_full()) return std::unexpected(Full{});
    }
    push({size, std::move(header)});
    return payload_.enqueue_many(size);
  }

  // Removes padding entries at the head with their bytes.
  void discard_padding() {
    while (count_ > 0 && !entries_[read_at_].header) {
      payload_.dequeue_allocated(entries_[read_at_].size);
      pop();
    }
  }

  // Shows the head packet to `check` (header, payload); removes it only when `check` returns true.
  template <typename Check>
  Dequeued dequeue_with(Check&& check) {
    discard_padding();
    if (count_ == 0) return Dequeued::Empty;
    Entry& head = entries_[read_at_];
    auto payload = payload_.get_allocated(0, head.size);
    if (payload.size() != head.size) std::abort();  // a stored payload is always contiguous
    if (!check(*head.header, payload)) return Dequeued::Refused;
    payload_.dequeue_allocated(head.size);
    pop();
    return Dequeued::Taken;
  }

  // The head packet's header and payload, valid until the next change of the buffer.
  std::optional<std::pair<H*, std::span<const std::uint8_t>>> peek() {
    discard_padding();
    if (count_ == 0) return std::nullopt;
    Entry& head = entries_[read_at_];
    return std::pair{&*head.header, payload_.get_allocated(0, head.size)};
  }

 private:
  struct Entry {
    std::size_t size = 0;
    std::optional<H> header;  // none: padding
  };

  void push(Entry e) {
    std::size_t at = read_at_ + count_;
    if (at >= entries_.size()) at -= entries_.size();
    entries_[at] = std::move(e);
    ++count_;
  }
  void pop() {
    entries_[read_at_].header.reset();
    read_at_ = read_at_ + 1 == entries_.size() ? 0 : read_at_ + 1;
    --count_;
  }

  std::vector<Entry> entries_;
  std::size_t read_at_ = 0;
  std::size_t count_ = 0;
  RingBuffer payload_;
};

}  // namespace ipstack::storage
