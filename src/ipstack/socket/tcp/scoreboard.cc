#include "ipstack/socket/tcp/scoreboard.h"

#include <algorithm>
#include <limits>

namespace ipstack::socket::tcp {

void SackScoreboard::update(wire::SeqNumber ack, wire::SeqNumber upper, const Blocks& blocks) {
  if (valid_ && count_ > 0 && ack < base_seq_) return;
  if (valid_ && ack >= base_seq_) {
    const std::uint64_t step = ack - base_seq_;
    if (base_offset_ > std::numeric_limits<std::uint64_t>::max() - step) {
      clear();
    } else {
      base_offset_ += step;
    }
  }
  // Ranges the ACK now covers go; one it reaches into starts at the new base.
  std::size_t covered = 0;
  while (covered < count_ && ranges_[covered].end <= base_offset_) ++covered;
  erase(0, covered);
  if (count_ > 0) ranges_[0].start = std::max(ranges_[0].start, base_offset_);
  valid_ = true;
  base_seq_ = ack;
  if (!(upper > ack)) return;
  for (const auto& block : blocks) {
    if (!block) continue;
    const wire::SeqNumber left(block->first);
    const wire::SeqNumber right(block->second);
    if (left == right || !(right > ack) || right > upper) continue;
    const auto rel_end = static_cast<std::int64_t>(right - ack);
    const auto rel_start = static_cast<std::int64_t>(static_cast<std::int32_t>(left.value() - ack.value()));
    if (rel_start >= rel_end) continue;
    merge(Range{base_offset_ + static_cast<std::uint64_t>(std::max<std::int64_t>(0, rel_start)),
                base_offset_ + static_cast<std::uint64_t>(rel_end)});
  }
}

void SackScoreboard::merge(Range r) {
  // The first range that ends at or after r's start: everything before it lies wholly below.
  const auto* begin = ranges_.begin();
  const auto* first = std::lower_bound(begin, begin + count_, r.start,
                                       [](const Range& x, std::uint64_t start) { return x.end < start; });
  std::size_t i = static_cast<std::size_t>(first - begin);
  std::size_t j = i;
  while (j < count_ && ranges_[j].start <= r.end) {
    r.start = std::min(r.start, ranges_[j].start);
    r.end = std::max(r.end, ranges_[j].end);
    ++j;
  }
  if (j > i) {  // joined with [i, j)
    ranges_[i] = r;
    erase(i + 1, j - i - 1);
    return;
  }
  if (count_ == kMaxRanges) {
    if (i == count_) return;  // it would go last: the highest range is the one lost
    --count_;
  }
  std::move_backward(ranges_.begin() + static_cast<std::ptrdiff_t>(i), ranges_.begin() + static_cast<std::ptrdiff_t>(count_),
                     ranges_.begin() + static_cast<std::ptrdiff_t>(count_ + 1));
  ranges_[i] = r;
  ++count_;
}

void SackScoreboard::erase(std::size_t at, std::size_t n) {
  if (n == 0) return;
  std::move(ranges_.begin() + static_cast<std::ptrdiff_t>(at + n), ranges_.begin() + static_cast<std::ptrdiff_t>(count_),
            ranges_.begin() + static_cast<std::ptrdiff_t>(at));
  count_ -= n;
}

wire::SeqNumber SackScoreboard::skip(wire::SeqNumber s) const {
  if (!valid_ || s < base_seq_) return s;
  const std::uint64_t off = offset_of(s);
  const auto* begin = ranges_.begin();
  const auto* it = std::upper_bound(begin, begin + count_, off, [](std::uint64_t o, const Range& x) { return o < x.end; });
  if (it == begin + count_ || it->start > off) return s;
  return s + static_cast<std::size_t>(it->end - off);
}

std::size_t SackScoreboard::limit(wire::SeqNumber s, std::size_t size) const {
  if (!valid_ || s < base_seq_) return size;
  const std::uint64_t off = offset_of(s);
  const auto* begin = ranges_.begin();
  const auto* it = std::upper_bound(begin, begin + count_, off, [](std::uint64_t o, const Range& x) { return o < x.end; });
  if (it == begin + count_) return size;
  if (it->start <= off) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(size, it->start - off));
}

std::uint64_t SackScoreboard::lost_below(std::size_t smss) const {
  // Walking down from the highest range, the hole below range j has ranges j.. above it; the
  // highest hole with enough above it bounds the lost ones (fewer reports above a higher hole).
  const std::uint64_t threshold = 2 * std::uint64_t{smss};
  std::uint64_t above = 0;
  for (std::size_t j = count_; j-- > 0;) {
    above += ranges_[j].end - ranges_[j].start;
    if (above > threshold || count_ - j >= 3) return ranges_[j].start;
  }
  return base_offset_;
}

std::uint64_t SackScoreboard::unreported(std::uint64_t from, std::uint64_t to) const {
  if (to <= from) return 0;
  std::uint64_t n = to - from;
  for (const Range& r : ranges()) {
    const std::uint64_t a = std::max(r.start, from);
    const std::uint64_t b = std::min(r.end, to);
    if (a < b) n -= b - a;
  }
  return n;
}

std::uint64_t SackScoreboard::first_unreported(std::uint64_t from) const {
  const auto* begin = ranges_.begin();
  const auto* it = std::upper_bound(begin, begin + count_, from, [](std::uint64_t o, const Range& x) { return o < x.end; });
  return it != begin + count_ && it->start <= from ? it->end : from;
}

bool SackScoreboard::reported_beyond(std::uint64_t mark, std::size_t smss) const {
  std::uint64_t above = 0;
  std::size_t ranges_above = 0;
  for (std::size_t j = count_; j-- > 0 && ranges_[j].end > mark;) {
    above += ranges_[j].end - std::max(ranges_[j].start, mark);
    if (ranges_[j].start >= mark) ++ranges_above;
  }
  return above > 2 * std::uint64_t{smss} || ranges_above >= 3;
}

bool SackScoreboard::is_lost(wire::SeqNumber s, std::size_t smss) const {
  if (!valid_ || s < base_seq_) return false;
  const std::uint64_t off = offset_of(s);
  return off < lost_below(smss) && unreported(off, off + 1) == 1;
}

std::size_t SackScoreboard::pipe(wire::SeqNumber high_data, std::size_t smss) const {
  if (!valid_ || !(high_data > base_seq_)) return 0;
  const std::uint64_t top = offset_of(high_data);
  const std::uint64_t lost = std::min(lost_below(smss), top);
  std::uint64_t n = unreported(lost, top);
  if (recovering_ && high_resent_) n += unreported(base_offset_, std::min(*high_resent_, top));
  return static_cast<std::size_t>(n);
}

void SackScoreboard::start_recovery() {
  recovering_ = true;
  if (high_resent_ && *high_resent_ > base_offset_) return;
  high_resent_.reset();
  resend_count_ = 0;
}

std::optional<SackScoreboard::Hole> SackScoreboard::next_hole(wire::SeqNumber high_data, std::size_t smss) const {
  if (!recovering_ || !valid_ || !(high_data > base_seq_)) return std::nullopt;
  const std::uint64_t top = offset_of(high_data);
  auto hole_at = [&](std::uint64_t off, std::uint64_t limit, bool lost) {
    const auto* begin = ranges_.begin();
    const auto* next = std::upper_bound(begin, begin + count_, off, [](std::uint64_t o, const Range& x) { return o < x.start; });
    const std::uint64_t end = std::min(next != begin + count_ ? next->start : top, limit);
    return Hole{base_seq_ + static_cast<std::size_t>(off - base_offset_), static_cast<std::size_t>(end - off), lost};
  };
  // A resend that the peer's reports of later data show lost goes again first.
  for (std::size_t i = 0; i < resend_count_; ++i) {
    const Resent& r = resends_[i];
    if (r.end <= base_offset_) continue;
    const std::uint64_t off = first_unreported(std::max(r.start, base_offset_));
    if (off < std::min(r.end, top) && reported_beyond(r.mark, smss)) return hole_at(off, std::min(r.end, top), true);
  }
  const std::uint64_t off = first_unreported(std::max(high_resent_.value_or(base_offset_), base_offset_));
  if (off >= top) return std::nullopt;
  const bool below_highest = count_ > 0 && off < ranges_[count_ - 1].end;
  if (!below_highest && high_resent_) return std::nullopt;
  return hole_at(off, top, !high_resent_ || off < lost_below(smss));
}

void SackScoreboard::resent(wire::SeqNumber seq, std::size_t len, wire::SeqNumber high_data) {
  if (!recovering_ || !valid_ || seq < base_seq_ || len == 0) return;
  const std::uint64_t start = offset_of(seq);
  const std::uint64_t end = start + len;
  const std::uint64_t mark = high_data > base_seq_ ? offset_of(high_data) : base_offset_;
  // Acknowledged resends leave the list.
  std::size_t done = 0;
  while (done < resend_count_ && resends_[done].end <= base_offset_) ++done;
  std::move(resends_.begin() + static_cast<std::ptrdiff_t>(done), resends_.begin() + static_cast<std::ptrdiff_t>(resend_count_),
            resends_.begin());
  resend_count_ -= done;
  for (std::size_t i = 0; i < resend_count_; ++i) {
    Resent& r = resends_[i];
    if (r.start <= start && start < r.end) {
      // A resend found lost goes again: this part is timed from now, the rest as before.
      if (end < r.end && resend_count_ < resends_.size()) {
        std::move_backward(resends_.begin() + static_cast<std::ptrdiff_t>(i + 1),
                           resends_.begin() + static_cast<std::ptrdiff_t>(resend_count_),
                           resends_.begin() + static_cast<std::ptrdiff_t>(resend_count_ + 1));
        resends_[i + 1] = Resent{end, r.end, r.mark};
        ++resend_count_;
        r.end = end;
      }
      r.start = start;
      r.mark = mark;
      return;
    }
  }
  high_resent_ = std::max(high_resent_.value_or(base_offset_), end);
  if (resend_count_ > 0 && resends_[resend_count_ - 1].end == start && resends_[resend_count_ - 1].mark == mark) {
    resends_[resend_count_ - 1].end = end;
  } else if (resend_count_ < resends_.size()) {
    resends_[resend_count_++] = Resent{start, end, mark};
  }
}

}  // namespace ipstack::socket::tcp
