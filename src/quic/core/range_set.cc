/*
 * Keeps a set of integers as a map from range start to exclusive end. Every change preserves one
 * invariant: ranges are non-empty and neither overlap nor touch. Starts and ends therefore ascend
 * together, and each lookup needs just the neighbour found by upper_bound and the ranges after it.
 */
#include "quic/core/range_set.h"

#include <algorithm>

namespace quic::core {

bool RangeSet::insert(Range r) {
  auto [s, e] = r;
  if (s >= e) return false;
  auto it = ranges_.upper_bound(s);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= e) return false;
    // Equality counts as well, so touching ranges merge: adding [5, 8) to [0, 5) leaves the single
    // range [0, 8).
    if (prev->second >= s) {
      s = prev->first;
      ranges_.erase(prev);
    }
  }
  while (it != ranges_.end() && it->first <= e) {
    e = std::max(e, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace(s, e);
  return true;
}

// Merges like insert, but collects the overlaps on the way. With [0, 5) and [8, 10) held,
// replacing [3, 12) returns [3, 5) and [8, 10) and leaves [0, 12). A range that only touches is
// merged without being reported.
std::vector<Range> RangeSet::replace(Range r) {
  std::vector<Range> present;
  if (r.start >= r.end) return present;
  std::uint64_t lo = r.start, hi = r.end;
  auto it = ranges_.upper_bound(r.start);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= r.start) {
      const std::uint64_t part_end = std::min(prev->second, r.end);
      if (part_end > r.start) present.push_back({r.start, part_end});
      lo = std::min(prev->first, r.start);
      hi = std::max(prev->second, r.end);
      ranges_.erase(prev);
    }
  }
  while (it != ranges_.end() && it->first <= hi) {
    const std::uint64_t part_end = std::min(it->second, hi);
    if (part_end > it->first) present.push_back({it->first, part_end});
    hi = std::max(hi, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace(lo, hi);
  return present;
}

bool RangeSet::adds_range(Range r) const {
  if (r.start >= r.end) return false;
  // Only the last range starting at or before r.end needs a look, since all earlier ones end
  // sooner.
  auto it = ranges_.upper_bound(r.end);  // the first range starting after r.end
  if (it == ranges_.begin()) return true;
  return std::prev(it)->second < r.start;
}

bool RangeSet::remove(Range r) {
  if (r.start >= r.end) return false;
  bool changed = false;
  auto it = ranges_.upper_bound(r.start);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second > r.start) {
      // The old end is saved before the range is shortened, because a removal in the middle leaves
      // two pieces: taking [3, 5) out of [0, 10) gives [0, 3) and [5, 10).
      const std::uint64_t old_end = prev->second;
      prev->second = r.start;
      if (prev->first == prev->second) ranges_.erase(prev);
      if (old_end > r.end) ranges_.emplace(r.end, old_end);
      changed = true;
    }
  }
  it = ranges_.lower_bound(r.start);
  while (it != ranges_.end() && it->first < r.end) {
    changed = true;
    const std::uint64_t old_end = it->second;
    it = ranges_.erase(it);
    // The surviving tail starts at r.end, so no later range can be affected.
    if (old_end > r.end) {
      ranges_.emplace(r.end, old_end);
      break;
    }
  }
  return changed;
}

bool RangeSet::contains(std::uint64_t v) const {
  auto it = ranges_.upper_bound(v);
  if (it == ranges_.begin()) return false;
  return std::prev(it)->second > v;
}

std::optional<Range> RangeSet::pop_min() {
  if (ranges_.empty()) return std::nullopt;
  auto it = ranges_.begin();
  Range r{it->first, it->second};
  ranges_.erase(it);
  return r;
}

std::optional<Range> RangeSet::min() const {
  if (ranges_.empty()) return std::nullopt;
  return Range{ranges_.begin()->first, ranges_.begin()->second};
}

std::optional<Range> RangeSet::max() const {
  if (ranges_.empty()) return std::nullopt;
  return Range{ranges_.rbegin()->first, ranges_.rbegin()->second};
}

std::vector<Range> RangeSet::ranges() const {
  std::vector<Range> out;
  out.reserve(ranges_.size());
  for (auto [s, e] : ranges_) out.push_back({s, e});
  return out;
}

}  // namespace quic::core
