#include "quic/core/receive_assembler.h"

#include <algorithm>
#include <optional>

#include "common/result.h"

namespace quic::core {
namespace {

// Heap order: the piece with the lowest offset, and among equal offsets the longest, on top.
bool later(const ReceivedPiece& a, const ReceivedPiece& b) {
  if (a.offset != b.offset) return a.offset > b.offset;
  return a.bytes.size() < b.bytes.size();
}

}  // namespace

void ReceiveAssembler::push(ReceivedPiece piece) {
  pieces_.push_back(std::move(piece));
  std::push_heap(pieces_.begin(), pieces_.end(), later);
}

ReceivedPiece ReceiveAssembler::pop() {
  std::pop_heap(pieces_.begin(), pieces_.end(), later);
  ReceivedPiece p = std::move(pieces_.back());
  pieces_.pop_back();
  return p;
}

void ReceiveAssembler::store(std::uint64_t offset, Bytes bytes, std::size_t allocation_size) {
  buffered_ += bytes.size();
  allocated_ += allocation_size;
  push({offset, std::move(bytes), allocation_size, false});
}

common::Result<void, TooManyGaps> ReceiveAssembler::insert(std::uint64_t offset, Bytes bytes,
                                                          std::size_t allocation_size) {
  const Range range{offset, offset + bytes.size()};
  if (received_ && received_->len() >= kMaxReceivedRanges && received_->adds_range(range)) {
    return std::unexpected(TooManyGaps{});
  }
  end_offset_ = std::max(end_offset_, range.end);
  if (received_) {
    for (const Range& dup : received_->replace(range)) {
      if (dup.start > offset) {
        store(offset, bytes.split_to(static_cast<std::size_t>(dup.start - offset)), allocation_size);
        offset = dup.start;
      }
      bytes.advance(static_cast<std::size_t>(dup.end - offset));
      offset = dup.end;
    }
  } else {
    if (offset + bytes.size() <= read_offset_) return {};
    if (offset < read_offset_) {
      bytes.advance(static_cast<std::size_t>(read_offset_ - offset));
      offset = read_offset_;
    }
  }
  if (!bytes.empty()) store(offset, std::move(bytes), allocation_size);

  if (over_bound()) {
    compact();
    if (pieces_.size() > kMaxGaps) merge_runs();
    if (pieces_.size() > kMaxGaps) return std::unexpected(TooManyGaps{});
  }
  return {};
}

// The buffers the pieces pin may exceed what they hold by half again, or by 32 KB for a small
// stream; past that (or past the piece bound) the pieces are compacted.
bool ReceiveAssembler::over_bound() const {
  const std::size_t useful = static_cast<std::size_t>(
      std::min<std::uint64_t>(buffered_, end_offset_ - read_offset_));
  const std::size_t over_allocation = allocated_ - useful;
  return over_allocation > std::max(kMinOverAllocation, useful * 3 / 2) || pieces_.size() > kCompactPieceCount;
}

// Each byte kept in one piece only, with no copy: the pieces sorted, the fronts already held by an
// earlier piece cut off and the pieces held wholly by earlier ones dropped.
void ReceiveAssembler::trim_overlaps() {
  std::sort_heap(pieces_.begin(), pieces_.end(), later);
  std::reverse(pieces_.begin(), pieces_.end());
  std::uint64_t running = 0;
  std::size_t out = 0;
  for (ReceivedPiece& p : pieces_) {
    const std::uint64_t duplicate = running > p.offset ? running - p.offset : 0;
    if (duplicate >= p.bytes.size()) {
      buffered_ -= p.bytes.size();
      allocated_ -= p.allocation_size;
      continue;
    }
    p.bytes.advance(static_cast<std::size_t>(duplicate));
    p.offset += duplicate;
    buffered_ -= static_cast<std::size_t>(duplicate);
    running = p.offset + p.bytes.size();
    if (&pieces_[out] != &p) pieces_[out] = std::move(p);
    ++out;
  }
  pieces_.resize(out);
  std::make_heap(pieces_.begin(), pieces_.end(), later);
}

void ReceiveAssembler::compact() {
  // Sorted in place (lowest offset first, longest first among equals), rewritten in place and
  // made a heap again: the only allocation is the buffer of the merged small pieces, if any.
  std::sort_heap(pieces_.begin(), pieces_.end(), later);
  std::reverse(pieces_.begin(), pieces_.end());

  std::uint64_t running = 0;
  std::size_t buffered = 0, fragmented = 0;
  for (ReceivedPiece& p : pieces_) {
    const std::uint64_t duplicate = running > p.offset ? running - p.offset : 0;
    p.offset = std::max(p.offset, running);
    if (duplicate >= p.bytes.size()) {
      p.bytes = Bytes();
      p.compacted = true;
      p.allocation_size = 0;
    } else {
      p.bytes.advance(static_cast<std::size_t>(duplicate));
      p.compacted = p.compacted || p.bytes.size() * 6 / 5 >= p.allocation_size;
      if (p.compacted) p.allocation_size = p.bytes.size();
    }
    running = p.offset + p.bytes.size();
    buffered += p.bytes.size();
    if (!p.compacted) fragmented += p.bytes.size();
  }
  buffered_ = buffered;
  allocated_ = buffered;

  // The pieces that do not own a buffer of about their size are copied, in order, into one.
  Bytes shared;
  if (fragmented > 0) {
    std::vector<std::uint8_t> buffer;
    buffer.reserve(fragmented);
    for (const ReceivedPiece& p : pieces_)
      if (!p.compacted) buffer.insert(buffer.end(), p.bytes.span().begin(), p.bytes.span().end());
    shared = Bytes::adopt(std::move(buffer));
  }

  // Each run of contiguous copied pieces becomes one compacted piece over its slice of `shared`.
  // The output never overtakes the input: a run is written once a later piece ends it, into a
  // slot of a piece already consumed.
  std::size_t out = 0, copied = 0;
  std::optional<std::pair<std::uint64_t, std::size_t>> run;  // its offset and begin in `shared`
  const auto flush = [&] {
    if (!run) return;
    Bytes b = shared.slice(run->second, copied);
    const std::size_t len = b.size();
    pieces_[out++] = ReceivedPiece{run->first, std::move(b), len, true};
    run.reset();
  };
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    ReceivedPiece& p = pieces_[i];
    if (p.compacted) {
      if (p.bytes.empty()) continue;
      ReceivedPiece kept = std::move(p);
      pieces_[out++] = std::move(kept);
      continue;
    }
    if (run && run->first + (copied - run->second) != p.offset) flush();
    if (!run) run.emplace(p.offset, copied);
    copied += p.bytes.size();
    p.bytes = Bytes();
  }
  flush();
  pieces_.resize(out);
  std::make_heap(pieces_.begin(), pieces_.end(), later);
}

// Compaction keeps pieces that already own a buffer of about their size apart, so a hole ahead of
// many full datagrams would count each of them as a gap. Copying every run of contiguous pieces
// into one buffer leaves one piece per real gap. Runs only after a compaction (which leaves the
// pieces sorted apart, without overlap) and only when the pieces exceed the gap bound.
void ReceiveAssembler::merge_runs() {
  std::vector<ReceivedPiece> sorted;
  sorted.reserve(pieces_.size());
  while (!pieces_.empty()) sorted.push_back(pop());
  for (std::size_t begin = 0; begin < sorted.size();) {
    std::size_t end = begin + 1;
    std::uint64_t run_end = sorted[begin].offset + sorted[begin].bytes.size();
    std::size_t run_len = sorted[begin].bytes.size();
    while (end < sorted.size() && sorted[end].offset == run_end) {
      run_end += sorted[end].bytes.size();
      run_len += sorted[end].bytes.size();
      ++end;
    }
    if (end - begin == 1) {
      push(std::move(sorted[begin]));
    } else {
      std::vector<std::uint8_t> buffer;
      buffer.reserve(run_len);
      for (std::size_t i = begin; i < end; ++i) {
        buffer.insert(buffer.end(), sorted[i].bytes.span().begin(), sorted[i].bytes.span().end());
        sorted[i].bytes = Bytes();
      }
      push({sorted[begin].offset, Bytes::adopt(std::move(buffer)), run_len, true});
    }
    begin = end;
  }
}

std::optional<ReceivedChunk> ReceiveAssembler::read(std::size_t max_length, bool ordered) {
  while (!pieces_.empty()) {
    if (ordered) {
      const ReceivedPiece& top = pieces_.front();
      if (top.offset > read_offset_) return std::nullopt;
      if (top.offset + top.bytes.size() <= read_offset_) {
        ReceivedPiece gone = pop();
        buffered_ -= gone.bytes.size();
        allocated_ -= gone.allocation_size;
        continue;
      }
    }
    ReceivedPiece p = pop();
    if (ordered && p.offset < read_offset_) {
      const auto dup = static_cast<std::size_t>(read_offset_ - p.offset);
      p.bytes.advance(dup);
      p.offset = read_offset_;
      buffered_ -= dup;
    }
    if (max_length < p.bytes.size()) {
      ReceivedChunk chunk{p.offset, p.bytes.split_to(max_length)};
      p.offset += max_length;
      read_offset_ += max_length;
      buffered_ -= max_length;
      push(std::move(p));
      return chunk;
    }
    read_offset_ += p.bytes.size();
    buffered_ -= p.bytes.size();
    allocated_ -= p.allocation_size;
    return ReceivedChunk{p.offset, std::move(p.bytes)};
  }
  return std::nullopt;
}

common::Result<void, IllegalOrderedRead> ReceiveAssembler::set_order_mode(bool ordered) {
  if (ordered) {
    if (received_) return std::unexpected(IllegalOrderedRead{});
    return {};
  }
  if (received_) return {};
  // Unordered reading hands out pieces whole, so no two may hold the same byte; the buffers they
  // pin are bounded as while receiving. A small piece that keeps the rest of its packet's buffer
  // (a stream's one piece beside an acknowledgement) is not copied for the switch.
  drop_read_bytes();
  if (!pieces_.empty()) {
    trim_overlaps();
    if (over_bound()) compact();
  }
  RangeSet received;
  received.insert({0, read_offset_});
  for (const ReceivedPiece& p : pieces_) received.insert({p.offset, p.offset + p.bytes.size()});
  received_ = std::move(received);
  return {};
}

// Ordered reading trims a piece's already-read front only when it reaches that piece; unordered
// reading hands out any piece whole, so the fronts go before the switch.
void ReceiveAssembler::drop_read_bytes() {
  auto gone = std::remove_if(pieces_.begin(), pieces_.end(), [&](ReceivedPiece& p) {
    if (p.offset >= read_offset_) return false;
    if (p.offset + p.bytes.size() <= read_offset_) {
      buffered_ -= p.bytes.size();
      allocated_ -= p.allocation_size;
      return true;
    }
    const auto dup = static_cast<std::size_t>(read_offset_ - p.offset);
    p.bytes.advance(dup);
    p.offset = read_offset_;
    buffered_ -= dup;
    return false;
  });
  pieces_.erase(gone, pieces_.end());
  std::make_heap(pieces_.begin(), pieces_.end(), later);
}

void ReceiveAssembler::reset() {
  received_.reset();
  pieces_.clear();
  buffered_ = allocated_ = 0;
  read_offset_ = end_offset_ = 0;
}

void ReceiveAssembler::drop_stored() {
  pieces_.clear();
  buffered_ = allocated_ = 0;
}

std::vector<ReceivedPiece> ReceiveAssembler::pieces() const {
  std::vector<ReceivedPiece> out = pieces_;
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return later(b, a); });
  return out;
}

}  // namespace quic::core
