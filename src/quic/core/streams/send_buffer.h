// SendBuffer: the written, not yet acknowledged data of one send stream, with what is still to be
// sent for the first time, what was declared lost, and what was acknowledged out of order. Data
// stays in the buffers the writes handed over; acknowledged data is freed from the front.
//
//   quic::core::streams::SendBuffer buf;
//   buf.write(quic::core::Bytes::copy_of("hello"));
//   auto [range, with_length] = buf.next_range(100);   // [0, 5), true
//   buf.on_acked(range);                               // frees the five bytes
//
// ByteSource: what a write takes its data from, chunk by chunk: a byte span (copied into the
// connection's send blocks, or into one new shared buffer per chunk without them) or a list of
// shared buffers (handed on without a copy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quic/core/array_range_set.h"
#include "quic/core/bytes.h"
#include "quic/core/streams/ring.h"
#include "quic/core/streams/send_chunk_pool.h"

namespace quic::core::streams {

class ByteSource {
 public:
  explicit ByteSource(std::span<const std::uint8_t> bytes) : span_(bytes) {}
  explicit ByteSource(std::span<const Bytes> buffers) : buffers_(buffers), from_buffers_(true) {}

  // At most `limit` bytes; empty when nothing is left (or `limit` is 0). A span's bytes are
  // copied into `pool` when there is one (a chunk then ends where the pool's block does).
  Bytes take_chunk(std::size_t limit, SendChunkPool* pool = nullptr);
  // Source chunks used up so far: the span counts as one, each buffer as one.
  std::size_t consumed_chunks() const { return consumed_; }
  bool exhausted() const;

 private:
  std::span<const std::uint8_t> span_;
  std::span<const Bytes> buffers_;
  std::size_t buffer_offset_ = 0;  // into buffers_.front()
  std::size_t consumed_ = 0;
  bool from_buffers_ = false;
};

class SendBuffer {
 public:
  struct Segment {
    std::uint64_t offset = 0;
    Bytes bytes;
  };

  // Appends a non-empty chunk at `offset`.
  void write(Bytes chunk);
  // The next range to put in a frame with `room` bytes left after the frame type and stream id,
  // and whether the frame needs a length field: lost data first, then new data.
  std::pair<Range, bool> next_range(std::size_t room);
  void on_acked(Range range);
  void mark_lost(Range range) { lost.insert(range.start, range.end); }
  // Appends the bytes of [range.start, range.end), which must still be buffered, to `out`.
  void copy_range(Range range, std::vector<std::uint8_t>& out) const;
  // Written bytes not yet acknowledged: unacked_len minus what `acked` holds.
  std::uint64_t unacked_bytes() const;
  std::uint64_t lowest_unacked() const { return offset - unacked_len; }
  bool has_unsent() const { return unsent != offset || !lost.empty(); }
  // max(unsent, max_sent): everything below it was packetized at least once.
  std::uint64_t high_water() const { return unsent > max_sent ? unsent : max_sent; }
  std::size_t segment_count() const { return segments.size(); }
  std::size_t segment_capacity() const { return segments.capacity(); }

  Ring<Segment> segments;
  std::uint64_t unacked_len = 0;
  std::uint64_t offset = 0;
  std::uint64_t unsent = 0;
  std::uint64_t max_sent = 0;
  ArrayRangeSet acked;
  ArrayRangeSet lost;

 private:
  void drop_front(std::uint64_t n);
};

}  // namespace quic::core::streams
