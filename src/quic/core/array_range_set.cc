#include "quic/core/array_range_set.h"

#include <algorithm>

#include <fmt/format.h>

namespace quic::core {

void ArrayRangeSet::insert_at(std::size_t i, Range r) {
  if (!heap_ && size_ == inline_.size()) {
    heap_.emplace();
    heap_->reserve(4);
    heap_->assign(inline_.begin(), inline_.end());
  }
  if (heap_) {
    heap_->insert(heap_->begin() + static_cast<std::ptrdiff_t>(i), r);
  } else {
    for (std::size_t k = size_; k > i; --k) inline_[k] = inline_[k - 1];
    inline_[i] = r;
  }
  ++size_;
}

void ArrayRangeSet::erase_at(std::size_t i) {
  if (heap_) {
    heap_->erase(heap_->begin() + static_cast<std::ptrdiff_t>(i));
  } else {
    for (std::size_t k = i; k + 1 < size_; ++k) inline_[k] = inline_[k + 1];
  }
  --size_;
}

bool ArrayRangeSet::insert(std::uint64_t s, std::uint64_t e) {
  if (s >= e) return false;
  bool changed = false;
  for (std::size_t i = 0; i < size_; ++i) {
    Range& cur = data()[i];
    if (e < cur.start) {
      insert_at(i, {s, e});
      return true;
    }
    if (s < cur.start) {
      cur.start = s;
      changed = true;
    }
    if (cur.end >= e) return changed;
    if (cur.end >= s) {
      cur.end = e;
      while (i + 1 < size_ && data()[i].end >= data()[i + 1].start) {
        data()[i].end = std::max(data()[i].end, data()[i + 1].end);
        erase_at(i + 1);
      }
      return true;
    }
  }
  insert_at(size_, {s, e});
  return true;
}

bool ArrayRangeSet::remove(std::uint64_t s, std::uint64_t e) {
  if (s >= e) return false;
  bool changed = false;
  std::size_t i = 0;
  while (i < size_ && data()[i].end <= s) ++i;
  while (i < size_ && data()[i].start < e) {
    const Range cur = data()[i];
    changed = true;
    if (cur.start < s && cur.end > e) {
      data()[i].end = s;
      insert_at(i + 1, {e, cur.end});
      return true;
    }
    if (cur.start < s) {
      data()[i].end = s;
      ++i;
    } else if (cur.end <= e) {
      erase_at(i);
    } else {
      data()[i].start = e;
      return true;
    }
  }
  return changed;
}

std::optional<Range> ArrayRangeSet::max() const {
  if (size_ == 0) return std::nullopt;
  return data()[size_ - 1];
}

std::optional<Range> ArrayRangeSet::min() const {
  if (size_ == 0) return std::nullopt;
  return data()[0];
}

void ArrayRangeSet::keep_newest(std::size_t n) {
  while (size_ > n) erase_at(0);
}

std::string ArrayRangeSet::debug_string() const {
  std::string out = "ArrayRangeSet([";
  for (std::size_t i = 0; i < size_; ++i) {
    if (i) out += ", ";
    out += fmt::format("{}..{}", data()[i].start, data()[i].end);
  }
  return out + "])";
}

}  // namespace quic::core
