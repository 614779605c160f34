#include "quic/runtime/recv_buffer_pool.h"

#include <atomic>

#include "quic/core/assert.h"

namespace quic::runtime {

RecvBufferPool::RecvBufferPool(std::size_t buffer_size, std::size_t max_buffers)
    : spare_(buffer_size), max_buffers_(max_buffers) {
  core::check(buffer_size > 0, "chunk size must be non-zero");
  buffers_.reserve(max_buffers);
}

std::span<std::uint8_t> RecvBufferPool::next() {
  // From the buffer after the last one chosen: the oldest views are the likeliest to be gone.
  const std::size_t count = buffers_.size();
  const std::size_t start = chosen_ == kSpare ? 0 : chosen_ + 1;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = (start + i) % count;
    if (buffers_[at].use_count() == 1) {
      // The last view may have gone on another thread: its reads of the buffer happen before
      // the receive that overwrites it.
      std::atomic_thread_fence(std::memory_order_acquire);
      chosen_ = at;
      return *buffers_[at];
    }
  }
  if (count < max_buffers_) {
    buffers_.push_back(std::make_shared<std::vector<std::uint8_t>>(spare_.size()));
    chosen_ = count;
    return *buffers_.back();
  }
  chosen_ = kSpare;
  return spare_;
}

core::Bytes RecvBufferPool::take(std::size_t len) {
  core::check(len <= spare_.size(), "received batch longer than the receive buffer");
  if (chosen_ == kSpare) {
    ++copies_;
    return core::Bytes::copy_of(std::span<const std::uint8_t>(spare_).first(len));
  }
  core::Bytes batch = core::Bytes::share(buffers_[chosen_]);
  batch.truncate(len);
  return batch;
}

}  // namespace quic::runtime
