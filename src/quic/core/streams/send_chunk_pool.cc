#include "quic/core/streams/send_chunk_pool.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace quic::core::streams {

bool SendChunkPool::free(const Block& block) {
  if (block.use_count() != 1) return false;
  // A view may have gone on another thread: its reads happen before the block is written again.
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

void SendChunkPool::next_block() {
  // Acknowledgements free the oldest data first: the oldest block is the likeliest to be free.
  if (blocks_.size() > 1 && free(blocks_.front())) {
    blocks_.push_back(blocks_.pop_front());
  } else {
    blocks_.push_back(std::make_shared<std::vector<std::uint8_t>>(kBlockSize));
  }
  fill_ = 0;
}

Bytes SendChunkPool::copy(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  if (!blocks_.empty() && free(blocks_.back())) fill_ = 0;  // every view of the current block is gone
  if (blocks_.empty() || fill_ == kBlockSize) next_block();
  Block& block = blocks_.back();
  const std::size_t n = std::min(data.size(), kBlockSize - fill_);
  std::memcpy(block->data() + fill_, data.data(), n);
  Bytes chunk = Bytes::share(block);
  chunk.advance(fill_);
  chunk.truncate(n);
  fill_ += n;
  return chunk;
}

void SendChunkPool::trim() {
  std::size_t kept_free = 1;  // the current block, free or not
  for (std::size_t n = blocks_.size(); n > 1; --n) {
    Block block = blocks_.pop_front();
    if (!free(block) || kept_free++ < kKeptBlocks) blocks_.push_back(std::move(block));
  }
  // The current block, now the first, goes back to the end.
  if (blocks_.size() > 1) blocks_.push_back(blocks_.pop_front());
}

void SendChunkPool::settle(Instant now, bool in_use) {
  if (in_use || blocks_.size() <= kKeptBlocks) {
    idle_since_.reset();
    return;
  }
  if (!idle_since_) idle_since_ = now;
  if (now - *idle_since_ < kIdleTrim) return;
  trim();
  idle_since_.reset();
}

}  // namespace quic::core::streams
