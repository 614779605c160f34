// RangeSet: an ordered map of disjoint, non-touching half-open u64 ranges (stream offsets and
// packet numbers), without a size limit.
//
//   quic::core::RangeSet set;
//   set.insert({0, 5});
//   auto dup = set.replace({3, 12});   // the parts of [3, 12) that were already present
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "quic/core/array_range_set.h"

namespace quic::core {

class RangeSet {
 public:
  // Whether any value was added.
  bool insert(Range r);
  // Inserts `r` and returns, ascending, the parts of it that the set already held.
  std::vector<Range> replace(Range r);
  // Whether inserting `r` would add a separate range: it is not empty and neither overlaps nor
  // touches any range of the set.
  bool adds_range(Range r) const;
  // Whether any value was removed.
  bool remove(Range r);
  bool contains(std::uint64_t v) const;
  std::optional<Range> pop_min();
  std::optional<Range> min() const;
  std::optional<Range> max() const;
  std::size_t len() const { return ranges_.size(); }
  bool empty() const { return ranges_.empty(); }
  void clear() { ranges_.clear(); }
  std::vector<Range> ranges() const;

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;  // start -> end
};

}  // namespace quic::core
