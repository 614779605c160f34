#include "quic/runtime/recv_buffer_pool.h"

#include <atomic>

#include "quic/core/assert.h"

namespace quic::runtime {

namespace {

// Batches start on their own cache line: a connection decrypting a datagram in place on one
// thread and the endpoint receiving the next batch on another never write the same line.
constexpr std::size_t kBatchAlignment = 64;

}  // namespace

RecvBufferPool::RecvBufferPool(std::size_t receive_size, std::size_t max_buffers, std::size_t receives_per_buffer)
    : spare_(receive_size),
      max_buffers_(max_buffers),
      room_(receive_size),
      pooled_size_(receive_size * receives_per_buffer) {
  core::check(receive_size > 0, "chunk size must be non-zero");
  core::check(receives_per_buffer > 0, "a receive buffer must hold at least one receive");
  buffers_.reserve(max_buffers);
}

std::span<std::uint8_t> RecvBufferPool::next(std::size_t receives) {
  core::check(receives > 0 && receives * room_ <= pooled_size_, "more receives than a buffer has room for");
  const std::size_t room = receives * room_;
  start_ = 0;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not model the fence below that orders a view's last reads on another
  // thread before the receive that reuses its buffer: under it every batch is a copy instead.
  chosen_ = kSpare;
  if (spare_.size() < room) spare_.resize(room);
  return std::span(spare_).first(room);
#endif
  if (chosen_ != kSpare) {
    auto& current = buffers_[chosen_];
    if (current.use_count() == 1) {
      // The last view may have gone on another thread: its reads of the buffer happen before
      // the receive that overwrites it.
      std::atomic_thread_fence(std::memory_order_acquire);
      fill_ = 0;
    }
    // Views only cover the batches before `fill_`: the room behind them is the pool's alone.
    // Fewer receives than asked where that is all the room left: leaving a buffer while it has
    // a receive's room would pin more buffers for the same bytes, and past the pool's bound a
    // batch is a copy.
    if (const std::size_t fits = std::min(receives, (pooled_size_ - fill_) / room_); fits > 0) {
      start_ = fill_;
      return std::span(*current).subspan(fill_, fits * room_);
    }
  }
  // From the buffer after the last one chosen: the oldest views are the likeliest to be gone.
  const std::size_t count = buffers_.size();
  const std::size_t start = chosen_ == kSpare ? 0 : chosen_ + 1;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = (start + i) % count;
    if (buffers_[at].use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      chosen_ = at;
      fill_ = 0;
      return std::span(*buffers_[at]).first(room);
    }
  }
  if (count < max_buffers_) {
    buffers_.push_back(std::make_shared<std::vector<std::uint8_t>>(pooled_size_));
    chosen_ = count;
    fill_ = 0;
    return std::span(*buffers_.back()).first(room);
  }
  chosen_ = kSpare;
  if (spare_.size() < room) spare_.resize(room);  // made for one receive; grown once for more
  return std::span(spare_).first(room);
}

core::Bytes RecvBufferPool::take(std::size_t offset, std::size_t len) {
  core::check(len <= room_, "received batch longer than the receive buffer");
  if (chosen_ == kSpare) {
    ++copies_;
    core::check(offset + len <= spare_.size(), "a batch outside the room of the receive");
    return core::Bytes::copy_of(std::span<const std::uint8_t>(spare_).subspan(offset, len));
  }
  const std::size_t at = start_ + offset;
  core::check(at + len <= pooled_size_, "a batch outside the room of the receive");
  core::Bytes batch = core::Bytes::share(buffers_[chosen_]);
  batch.advance(at);
  batch.truncate(len);
  fill_ = std::max(fill_, std::min(pooled_size_, (at + len + kBatchAlignment - 1) / kBatchAlignment * kBatchAlignment));
  return batch;
}

}  // namespace quic::runtime
