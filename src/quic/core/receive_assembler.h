// ReceiveAssembler: turns STREAM or CRYPTO byte ranges that arrive in any order, possibly
// overlapping, into data read in order (or as it comes, once switched to unordered reading).
// Pieces share the received datagram buffers; compaction bounds the memory they pin.
//
//   quic::core::ReceiveAssembler a;
//   (void)a.insert(0, bytes, bytes.allocation_size());
//   while (auto chunk = a.read(SIZE_MAX, true)) consume(chunk->offset, chunk->bytes);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error_format.h"
#include "common/result.h"
#include "quic/core/bytes.h"
#include "quic/core/range_set.h"

namespace quic::core {

struct ReceivedPiece {
  std::uint64_t offset = 0;
  Bytes bytes;
  std::size_t allocation_size = 0;
  bool compacted = false;
};

struct ReceivedChunk {
  std::uint64_t offset = 0;
  Bytes bytes;
};

struct TooManyGaps {
  std::string_view text() const { return "too many gaps"; }
};
struct IllegalOrderedRead {
  std::string_view text() const { return "ordered read after unordered read"; }
};

class ReceiveAssembler {
 public:
  // Fails when a compaction leaves more than 1,024 gaps (the data stays stored), and in
  // unordered mode when the bytes would make a 1,025th separate received range (nothing is
  // stored then, so the range set never grows past the bound).
  common::Result<void, TooManyGaps> insert(std::uint64_t offset, Bytes bytes,
                                                        std::size_t allocation_size);
  std::optional<ReceivedChunk> read(std::size_t max_length, bool ordered);
  common::Result<void, IllegalOrderedRead> set_order_mode(bool ordered);
  void compact();
  void reset();
  // Drops the stored pieces; the read and end offsets and the mode stay (a stopped or reset stream).
  void drop_stored();

  std::size_t buffered_bytes() const { return buffered_; }
  std::size_t allocated_bytes() const { return allocated_; }
  std::uint64_t read_offset() const { return read_offset_; }
  std::uint64_t end_offset() const { return end_offset_; }
  std::size_t piece_count() const { return pieces_.size(); }
  std::size_t piece_capacity() const { return pieces_.capacity(); }
  // Separate ranges of the received set (unordered mode; 0 while ordered).
  std::size_t received_range_count() const { return received_ ? received_->len() : 0; }
  bool ordered() const { return !received_.has_value(); }
  // The stored pieces in read order (lowest offset first, longest first among equals).
  std::vector<ReceivedPiece> pieces() const;

  static constexpr std::size_t kMinOverAllocation = 32768;
  static constexpr std::size_t kCompactPieceCount = 2048;
  static constexpr std::size_t kMaxGaps = 1024;
  // The same bound on the unordered mode's received set: each range is a map node, and a peer
  // that leaves a one-byte hole between one-byte pieces would otherwise grow it by one node per
  // two bytes of its window.
  static constexpr std::size_t kMaxReceivedRanges = kMaxGaps;

 private:
  void push(ReceivedPiece piece);
  ReceivedPiece pop();
  void store(std::uint64_t offset, Bytes bytes, std::size_t allocation_size);
  void drop_read_bytes();
  bool over_bound() const;
  void trim_overlaps();
  void merge_runs();

  std::optional<RangeSet> received_;   // present in unordered mode
  std::vector<ReceivedPiece> pieces_;  // a heap, first piece on top
  std::size_t buffered_ = 0;
  std::size_t allocated_ = 0;
  std::uint64_t read_offset_ = 0;
  std::uint64_t end_offset_ = 0;
};

}  // namespace quic::core

template <>
inline constexpr bool common::kFormatsAsText<quic::core::TooManyGaps> = true;
template <>
inline constexpr bool common::kFormatsAsText<quic::core::IllegalOrderedRead> = true;
