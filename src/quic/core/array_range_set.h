// ArrayRangeSet: a small ordered set of u64 values as disjoint, non-touching half-open ranges,
// holding up to two ranges inline (the pending acknowledgements of a packet-number space).
//
//   quic::core::ArrayRangeSet set;
//   set.insert(5, 7); set.insert(7, 9);   // one range [5, 9)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quic::core {

struct Range {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  friend bool operator==(const Range&, const Range&) = default;
};

class ArrayRangeSet {
 public:
  // Whether the set changed.
  bool insert(std::uint64_t start, std::uint64_t end);
  bool remove(std::uint64_t start, std::uint64_t end);

  std::size_t len() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Ascending access; index 0 is the lowest range.
  const Range& operator[](std::size_t i) const { return data()[i]; }
  const Range* begin() const { return data(); }
  const Range* end() const { return data() + size_; }
  std::optional<Range> max() const;
  std::optional<Range> min() const;
  // Drops the lowest ranges until at most `n` remain.
  void keep_newest(std::size_t n);
  bool on_heap() const { return heap_.has_value(); }
  // "ArrayRangeSet([1..3, 5..8])"
  std::string debug_string() const;

 private:
  Range* data() { return heap_ ? heap_->data() : inline_.data(); }
  const Range* data() const { return heap_ ? heap_->data() : inline_.data(); }
  void insert_at(std::size_t i, Range r);
  void erase_at(std::size_t i);

  std::array<Range, 2> inline_{};
  std::optional<std::vector<Range>> heap_;
  std::size_t size_ = 0;
};

}  // namespace quic::core
