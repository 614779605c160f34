/*
 * Cuts outgoing data into chunks, stores them as consecutive segments and chooses which offsets go
 * into the next frame. A written byte stays in its segment until everything before it is
 * acknowledged too, so lost ranges can be read again with copy_range. The lowest held offset is
 * not stored but computed as offset minus unacked_len, so those two and the segments must change
 * together. Offsets count from the start of the stream and are never renumbered when the front is
 * freed.
 */
#include "quic/core/streams/send_buffer.h"

#include <algorithm>
#include <limits>

#include "quic/core/assert.h"
#include "quic/core/congestion/convert.h"
#include "quic/core/varint.h"

namespace quic::core::streams {
namespace {

// The segment FIFO never shrinks below this many slots, so a stream that is written and
// acknowledged one chunk at a time, or a bulk transfer whose backlog comes and goes with its
// flow-control credit (32 KiB send blocks: 2 MB), keeps reusing its storage.
constexpr std::size_t kMinSegmentSlots = 64;

using congestion::sat_add;

// Subtracts but stops at 0, so a room too small for the header fields gives an empty range instead
// of wrapping round.
std::size_t less(std::size_t room, std::size_t n) { return room > n ? room - n : 0; }

}  // namespace

Bytes ByteSource::take_chunk(std::size_t limit, SendChunkPool* pool) {
  if (limit == 0) return {};
  if (!from_buffers_) {
    if (span_.empty()) return {};
    const std::size_t n = std::min(limit, span_.size());
    Bytes chunk = pool ? pool->copy(span_.first(n)) : Bytes::copy_of(span_.first(n));
    // The pool may return fewer than n bytes when its block fills up, so the span advances by the
    // chunk's real size.
    span_ = span_.subspan(chunk.size());
    if (span_.empty()) ++consumed_;
    return chunk;
  }
  // Steps over empty buffers, counting each as consumed, so that an empty chunk is returned only
  // when nothing is left.
  while (!buffers_.empty() && buffers_.front().size() == buffer_offset_) {
    buffers_ = buffers_.subspan(1);
    buffer_offset_ = 0;
    ++consumed_;
  }
  if (buffers_.empty()) return {};
  const Bytes& front = buffers_.front();
  const std::size_t n = std::min(limit, front.size() - buffer_offset_);
  Bytes chunk = front.slice(buffer_offset_, buffer_offset_ + n);
  buffer_offset_ += n;
  // A finished buffer is counted at once, so consumed_chunks is already right after the chunk that
  // used it up.
  if (buffer_offset_ == front.size()) {
    buffers_ = buffers_.subspan(1);
    buffer_offset_ = 0;
    ++consumed_;
  }
  return chunk;
}

bool ByteSource::exhausted() const {
  if (!from_buffers_) return span_.empty();
  // Buffers that are left but empty do not count as data; only the first can be partly used.
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    if (buffers_[i].size() > (i == 0 ? buffer_offset_ : 0)) return false;
  }
  return true;
}

void SendBuffer::write(Bytes chunk) {
  const std::size_t n = chunk.size();
  // The segment takes the old end of the stream as its offset, so this must come before offset is
  // advanced.
  segments.push_back({offset, std::move(chunk)});
  unacked_len += n;
  offset += n;
}

std::pair<Range, bool> SendBuffer::next_range(std::size_t room) {
  while (!lost.empty()) {
    const Range l = lost[0];
    lost.remove(l.start, l.end);
    // Loss is only ever reported for bytes still held; anything already freed is skipped.
    const std::uint64_t s = std::max(l.start, lowest_unacked());
    if (s >= l.end) continue;
    std::size_t r = room;
    // A STREAM frame at offset 0 leaves out the offset field, so it costs room only for later
    // offsets.
    if (s != 0) r = less(r, varint::size(s));
    bool with_length = false;
    // Data that cannot fill the room needs a length field, for which 8 bytes, the longest varint,
    // are set aside. With room 100, a lost range [0, 95) yields [0, 92) with a length, and [92,
    // 95) goes back into lost.
    if (l.end - s < r) {
      with_length = true;
      r = less(r, 8);
    }
    const std::uint64_t end = std::min(sat_add(s, r), l.end);
    if (end < l.end) lost.insert(end, l.end);
    return {{s, end}, with_length};
  }
  const std::uint64_t s = unsent;
  std::size_t r = room;
  if (s != 0) r = less(r, varint::size(s));
  // Data replayed after a 0-RTT rewind never shares a frame with data beyond the old high water.
  const std::uint64_t limit = unsent < max_sent ? max_sent : offset;
  bool with_length = false;
  if (limit - s < r) {
    with_length = true;
    r = less(r, 8);
  }
  const std::uint64_t end = std::min(sat_add(s, r), limit);
  // With nothing unsent the returned range is empty and unsent stays where it is.
  unsent = end;
  return {{s, end}, with_length};
}

void SendBuffer::on_acked(Range range) {
  const std::uint64_t low = lowest_unacked();
  // Clamping keeps offsets that were already freed out of acked; a wholly repeated acknowledgement
  // shrinks to an empty range.
  const Range r{std::max(range.start, low), std::max(range.end, low)};
  acked.insert(r.start, r.end);
  // Only a range touching the lowest held offset can be freed. With ten bytes written,
  // acknowledging [5, 10) frees nothing; acknowledging [0, 5) then frees all ten.
  while (!acked.empty() && acked[0].start == lowest_unacked()) {
    const Range first = acked[0];
    acked.remove(first.start, first.end);
    const std::uint64_t n = first.end - first.start;
    unacked_len -= n;
    drop_front(n);
  }
}

void SendBuffer::drop_front(std::uint64_t n) {
  while (n != 0) {
    check(!segments.empty(), "Expected buffered data");
    Segment& front = segments.front();
    if (front.bytes.size() <= n) {
      n -= front.bytes.size();
      segments.pop_front();
      // Storage is given back only when under a quarter is used: at capacity 512, falling to 127
      // segments shrinks it to 127 slots.
      if (segments.size() * 4 < segments.capacity()) segments.shrink_to(kMinSegmentSlots);
    } else {
      // Bytes and offset move together, so the segment still describes the right stream position,
      // which copy_range relies on.
      front.bytes.advance(static_cast<std::size_t>(n));
      front.offset += n;
      n = 0;
    }
  }
}

void SendBuffer::copy_range(Range range, std::vector<std::uint8_t>& out) const {
  if (range.start == range.end) return;
  // The last segment that starts at or before the range.
  std::size_t lo = 0, hi = segments.size();
  // Works because segments are sorted by offset and leave no gaps.
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (segments[mid].offset <= range.start) lo = mid;
    else hi = mid;
  }
  std::uint64_t at = range.start;
  for (std::size_t i = lo; at < range.end; ++i) {
    check(i < segments.size() && segments[i].offset <= at, "Expected buffered data");
    const Segment& seg = segments[i];
    const std::size_t from = static_cast<std::size_t>(at - seg.offset);
    // The end is capped at the segment's own size. For segments [0, 5) and [5, 10), the range [3,
    // 7) takes bytes 3 to 5 of the first, then 0 to 2 of the second.
    const std::size_t to = static_cast<std::size_t>(std::min<std::uint64_t>(range.end - seg.offset, seg.bytes.size()));
    if (from >= to) continue;
    const std::uint8_t* p = seg.bytes.data();
    out.insert(out.end(), p + from, p + to);
    at = seg.offset + to;
  }
}

std::uint64_t SendBuffer::unacked_bytes() const {
  std::uint64_t held = 0;
  // Ranges left in acked lie above the lowest held offset and are still counted in unacked_len, so
  // they are subtracted here.
  for (const Range& r : acked) held += r.end - r.start;
  return unacked_len - held;
}

}  // namespace quic::core::streams
