// What the peer has told us through SACK blocks that it holds beyond the cumulative ACK, so that
// a retransmission skips it, and from that which octets are lost (RFC 6675). Ranges are half-open
// stream offsets (64-bit, they only grow, so they never wrap), sorted and disjoint, at most 32; a
// full board loses its highest range.
//
//   SackScoreboard board;
//   board.update(ack, upper_bound, segment.sack_ranges);
//   send_next = board.skip(send_next);
//   size = board.limit(send_next, size);
//
// In a loss recovery the board chooses what to resend: each hole once, lowest first, the lost
// ones before new data and the rest below the highest reported octet after it; a hole goes again
// only when the peer reports enough of what was sent after its resend (the resend was lost too).
//
//   board.start_recovery();
//   if (auto hole = board.next_hole(high_data, smss)) ...;   // send it, then
//   board.resent(hole->seq, sent, high_data);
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
  // Octets not reported from `seq` on: `len` of them up to the next reported range (or to the
  // highest octet sent); `lost` when the peer's reports above them say so, or when nothing has
  // been resent yet in this recovery (its first segment goes regardless).
  struct Hole {
    wire::SeqNumber seq;
    std::size_t len = 0;
    bool lost = false;
    friend bool operator==(const Hole&, const Hole&) = default;
  };

  // Aligns the board to `ack` and merges the blocks that lie in (ack, upper].
  void update(wire::SeqNumber ack, wire::SeqNumber upper, const Blocks& blocks);
  // `s` moved to the end of a reported range that contains it.
  wire::SeqNumber skip(wire::SeqNumber s) const;
  // `size` cut at the start of the next reported range above `s` (0 when `s` lies inside one).
  std::size_t limit(wire::SeqNumber s, std::size_t size) const;
  // Ends a recovery too.
  void clear() { *this = SackScoreboard(); }

  // The octet at `s`, not reported, is lost once the peer reports more than two segments' worth
  // (`smss` octets each) or three separate ranges above it.
  bool is_lost(wire::SeqNumber s, std::size_t smss) const;
  // The octets in flight between the cumulative ACK and `high_data`: those neither reported nor
  // lost, and once more those resent in this recovery.
  std::size_t pipe(wire::SeqNumber high_data, std::size_t smss) const;

  // A recovery starts with the octet at the ACK unless an earlier recovery's resend of it may still
  // be on its way; it ends when the ACK reaches its recovery point (the resends still on their way
  // are remembered) or with a time-out (they are not: everything not reported goes again).
  void start_recovery();
  void end_recovery() { recovering_ = false; }
  void abandon_recovery() {
    recovering_ = false;
    high_resent_.reset();
    resend_count_ = 0;
  }
  bool recovering() const { return recovering_; }
  // Whether this recovery has resent anything yet.
  bool resent_any() const { return high_resent_.has_value(); }
  // The lowest hole whose resend is lost, or else the lowest not resent in this recovery that lies
  // below the highest reported octet (or, before the first resend, at the ACK below `high_data`);
  // none outside a recovery.
  std::optional<Hole> next_hole(wire::SeqNumber high_data, std::size_t smss) const;
  // `len` octets from `seq` were resent while `high_data` was the highest octet sent.
  void resent(wire::SeqNumber seq, std::size_t len, wire::SeqNumber high_data);

  bool valid() const { return valid_; }
  wire::SeqNumber base_seq() const { return base_seq_; }
  std::uint64_t base_offset() const { return base_offset_; }
  std::span<const Range> ranges() const { return std::span<const Range>(ranges_).first(count_); }
  // The stream offset of `s`; `s` is not below base_seq().
  std::uint64_t offset_of(wire::SeqNumber s) const { return base_offset_ + (s - base_seq_); }

 private:
  void merge(Range r);
  void erase(std::size_t at, std::size_t n);
  // The offset below which every octet not reported is lost.
  std::uint64_t lost_below(std::size_t smss) const;
  // Octets in [from, to) that no range covers.
  std::uint64_t unreported(std::uint64_t from, std::uint64_t to) const;
  // The first octet at or above `from` that no range covers.
  std::uint64_t first_unreported(std::uint64_t from) const;
  // Whether the peer reports enough above `mark` that anything sent before it is lost.
  bool reported_beyond(std::uint64_t mark, std::size_t smss) const;
  // A resend of this recovery: [start, end), sent while `mark` was the highest offset sent.
  struct Resent {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t mark = 0;
  };

  bool valid_ = false;
  wire::SeqNumber base_seq_;
  std::uint64_t base_offset_ = 0;
  std::array<Range, kMaxRanges> ranges_{};
  std::size_t count_ = 0;
  bool recovering_ = false;
  // In a recovery: every octet below it that is not reported has been resent (none: nothing yet).
  std::optional<std::uint64_t> high_resent_;
  // The resends not yet acknowledged, in order; one between each two ranges and one above them
  // (a resend that finds the list full cannot be found lost; the time-out covers it).
  std::array<Resent, kMaxRanges + 1> resends_{};
  std::size_t resend_count_ = 0;
};

}  // namespace ipstack::socket::tcp
