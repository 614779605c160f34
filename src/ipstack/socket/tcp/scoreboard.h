// What the peer has told us through SACK blocks that it holds beyond the cumulative ACK, so that
// a retransmission skips it. Ranges are half-open stream offsets (64-bit, they only grow, so
// they never wrap), sorted and disjoint, at most 32; a full board loses its highest range.
//
//   SackScoreboard board;
//   board.update(ack, upper_bound, segment.sack_ranges);
//   send_next = board.skip(send_next);
//   size = board.limit(send_next, size);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "ipstack/wire/tcp.h"

namespace ipstack::socket::tcp {

class SackScoreboard {
 public:
  static constexpr std::size_t kMaxRanges = 32;
  struct Range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const Range&, const Range&) = default;
  };
  using Blocks = std::array<std::optional<std::pair<std::uint32_t, std::uint32_t>>, 3>;

  // Aligns the board to `ack` and merges the blocks that lie in (ack, upper].
  void update(wire::SeqNumber ack, wire::SeqNumber upper, const Blocks& blocks);
  // `s` moved to the end of a reported range that contains it.
  wire::SeqNumber skip(wire::SeqNumber s) const;
  // `size` cut at the start of the next reported range above `s` (0 when `s` lies inside one).
  std::size_t limit(wire::SeqNumber s, std::size_t size) const;
  void clear() { *this = SackScoreboard(); }

  bool valid() const { return valid_; }
  wire::SeqNumber base_seq() const { return base_seq_; }
  std::uint64_t base_offset() const { return base_offset_; }
  std::span<const Range> ranges() const { return std::span<const Range>(ranges_).first(count_); }
  // The stream offset of `s`; `s` is not below base_seq().
  std::uint64_t offset_of(wire::SeqNumber s) const { return base_offset_ + (s - base_seq_); }

 private:
  void merge(Range r);
  void erase(std::size_t at, std::size_t n);

  bool valid_ = false;
  wire::SeqNumber base_seq_;
  std::uint64_t base_offset_ = 0;
  std::array<Range, kMaxRanges> ranges_{};
  std::size_t count_ = 0;
};

}  // namespace ipstack::socket::tcp
