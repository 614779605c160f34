// Ring: a FIFO over one growable circular buffer, with indexed access from the front. It keeps
// its storage between uses, so steady pushing and popping allocates nothing.
//
//   quic::core::streams::Ring<int> q;
//   q.push_back(1); q.push_back(2);
//   int first = q.pop_front();   // 1
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "quic/core/assert.h"

namespace quic::core::streams {

template <typename T>
class Ring {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return slots_.size(); }

  T& operator[](std::size_t i) { return slots_[(head_ + i) % slots_.size()]; }
  const T& operator[](std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
  T& front() { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }

  void push_back(T value) {
    if (size_ == slots_.size()) reallocate(slots_.empty() ? 4 : slots_.size() * 2);
    slots_[(head_ + size_) % slots_.size()] = std::move(value);
    ++size_;
  }
  T pop_front() {
    check(size_ != 0, "pop from an empty ring");
    T out = std::move(slots_[head_]);
    slots_[head_] = T();
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return out;
  }
  void clear() {
    while (size_ != 0) pop_front();
    head_ = 0;
  }
  // Gives storage back: the capacity becomes max(size, `floor`).
  void shrink_to(std::size_t floor) {
    const std::size_t target = size_ > floor ? size_ : floor;
    if (target < slots_.size()) reallocate(target);
  }

 private:
  void reallocate(std::size_t capacity) {
    std::vector<T> next(capacity);
    for (std::size_t i = 0; i < size_; ++i) next[i] = std::move((*this)[i]);
    slots_ = std::move(next);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace quic::core::streams
