// SendChunkPool: the blocks a connection copies the bytes of its stream writes into. A write of a
// byte span is cut into chunks that go one behind the other into the current block; the stream's
// send buffer holds them as views until they are acknowledged. A block is written into again, from
// its start, once no view holds it, so in steady sending the blocks that acknowledgements freed
// take the next writes and nothing is allocated. Once nothing written was left unacknowledged for
// a second the pool keeps two blocks (64 KiB) and lets go of the others: a transfer that pauses
// for a moment now and then (waiting for flow-control credit, say) keeps its blocks.
//
//   quic::core::streams::SendChunkPool pool;
//   Bytes chunk = pool.copy(data);   // a view of the copy of data's first chunk.size() bytes
//   buffer.write(std::move(chunk));
//   pool.settle(now, unacked_bytes != 0);   // at each transmit step
//
// Used under the connection's lock, like the stream table that owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quic/core/bytes.h"
#include "quic/core/streams/ring.h"
#include "quic/core/time.h"

namespace quic::core::streams {

class SendChunkPool {
 public:
  static constexpr std::size_t kBlockSize = 32 * 1024;
  static constexpr std::size_t kKeptBlocks = 2;  // by trim(), with the current one
  static constexpr Duration kIdleTrim = std::chrono::seconds(1);

  // A copy of the first bytes of `data` (as many as the current block has room for, at least one
  // when `data` is not empty), as a view of the block.
  Bytes copy(std::span<const std::uint8_t> data);
  // Gives back the blocks no view holds, but for kKeptBlocks (the current one among them).
  void trim();
  // Trims once `in_use` has been false for kIdleTrim: at each step that may have changed it.
  void settle(Instant now, bool in_use);

  // Blocks made and kept so far.
  std::size_t blocks() const { return blocks_.size(); }

 private:
  using Block = std::shared_ptr<std::vector<std::uint8_t>>;
  static bool free(const Block& block);
  void next_block();

  Ring<Block> blocks_;  // oldest first; the current block is the last
  std::size_t fill_ = 0;  // of the current block
  std::optional<Instant> idle_since_;  // the first settle() that found the blocks out of use
};

}  // namespace quic::core::streams
