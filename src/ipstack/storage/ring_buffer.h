// A byte ring of fixed capacity: TCP receive and send data and the stream staging buffers.
//
//   ipstack::storage::RingBuffer ring(4096);
//   ring.enqueue_slice(bytes);              // copies what fits, returns the count
//   ring.write_unallocated(100, segment);   // out-of-order bytes beyond the stored ones
//   ring.dequeue_slice(out);
//
// No operation writes beyond the free space; requests beyond it are shortened. An enqueue into
// an empty ring starts at index 0, so the whole storage is one contiguous window; the writes past
// the stored bytes (write_unallocated, enqueue_unallocated) never move the read position, so
// out-of-order bytes stay where a later claim expects them.
//
// A TCP connection holds well over a megabyte of buffers, most of it never written. A ring of
// kMappedBytes or more is therefore mapped from the system on its own: its pages stay unresident
// until bytes are written into them, and go back to the system when the ring goes. (From the
// allocator they would not: once a large block was freed, glibc serves the next ones from its
// heap, zeroes recycled memory for calloc, which makes every page resident, and keeps it after the
// connection.) A smaller ring comes from calloc, and its bytes count towards the heap's next
// release to the system (common/heap_release.h) when it goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>

namespace ipstack::storage {

class RingBuffer {
 public:
  static constexpr std::size_t kMappedBytes = 16'384;

  // Throws std::bad_alloc when the storage cannot be had.
  explicit RingBuffer(std::size_t capacity);
  // A moved-from ring is empty with capacity 0.
  RingBuffer(RingBuffer&& other) noexcept
      : bytes_(std::move(other.bytes_)),
        capacity_(std::exchange(other.capacity_, 0)),
        read_at_(std::exchange(other.read_at_, 0)),
        length_(std::exchange(other.length_, 0)) {}
  RingBuffer& operator=(RingBuffer&& other) noexcept {
    if (this != &other) {
      bytes_ = std::move(other.bytes_);
      capacity_ = std::exchange(other.capacity_, 0);
      read_at_ = std::exchange(other.read_at_, 0);
      length_ = std::exchange(other.length_, 0);
    }
    return *this;
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t len() const { return length_; }
  bool is_empty() const { return length_ == 0; }
  bool is_full() const { return length_ == capacity(); }
  // Free space, and the free space from the write position to the end of the storage or to the
  // read position, whichever comes first.
  std::size_t window() const { return capacity() - length_; }
  std::size_t contiguous_window() const;
  void clear() {
    read_at_ = 0;
    length_ = 0;
  }

  // Reserves up to `max` contiguous free bytes at the write position and returns them to fill.
  std::span<std::uint8_t> enqueue_many(std::size_t max);
  // Copies as much of `data` as fits, in at most two pieces; returns the count.
  std::size_t enqueue_slice(std::span<const std::uint8_t> data);
  // Moves up to `max` bytes from the front of `source` into this ring's contiguous window: the
  // source side may wrap, this side does not within one call. Returns the count.
  std::size_t enqueue_from(RingBuffer& source, std::size_t max);

  // The stored bytes from `offset` on, up to `max`, as far as they run without wrapping.
  std::span<const std::uint8_t> get_allocated(std::size_t offset, std::size_t max) const;
  // Copies stored bytes from `offset` into `out` (across the wrap); returns the count.
  std::size_t read_allocated(std::size_t offset, std::span<std::uint8_t> out) const;
  // Removes up to `n` bytes from the front; returns the count.
  std::size_t dequeue_allocated(std::size_t n);
  // Copies and removes up to out.size() bytes from the front; returns the count.
  std::size_t dequeue_slice(std::span<std::uint8_t> out);

  // The whole free space in place, in at most two runs from the write position on (the second
  // only where it wraps), for a caller that fills a prefix of them and then counts it stored with
  // enqueue_unallocated. As with an enqueue, an empty ring first moves its read position to 0.
  // The runs stay valid while no other enqueue or clear() happens; dequeues do not touch them.
  std::array<std::span<std::uint8_t>, 2> free_runs();

  // Writes `data` into the free space `offset` bytes past the stored bytes, wrapping once,
  // without changing the length; nothing when `offset` exceeds the window. Returns the count.
  std::size_t write_unallocated(std::size_t offset, std::span<const std::uint8_t> data);
  // Counts `n` free bytes after the stored ones as stored (at most the window); returns the count.
  std::size_t enqueue_unallocated(std::size_t n);

 private:
  std::size_t wrap(std::size_t index) const { return index >= capacity() ? index - capacity() : index; }
  std::size_t write_at() const { return wrap(read_at_ + length_); }

  // Unmaps the `bytes` of a mapped ring, or frees a calloc block (and counts it for the heap's
  // release to the system).
  struct Free {
    std::size_t bytes = 0;
    bool mapped = false;
    void operator()(std::uint8_t* p) const;
  };
  std::span<std::uint8_t> bytes() { return {bytes_.get(), capacity_}; }
  std::span<const std::uint8_t> bytes() const { return {bytes_.get(), capacity_}; }

  std::unique_ptr<std::uint8_t[], Free> bytes_;
  std::size_t capacity_ = 0;
  std::size_t read_at_ = 0;
  std::size_t length_ = 0;
};

}  // namespace ipstack::storage
