// InlineVector: a sequence whose first N elements live inside it, for the small lists that every
// sent packet's record carries (the streams its MAX_STREAM_DATA, RESET_STREAM and STOP_SENDING
// frames name): a record with no more than N of them allocates nothing. Once it held more, all its
// elements live in one vector from then on, which keeps its storage as it shrinks again.
//
//   quic::core::InlineVector<std::pair<StreamId, VarInt>, 1> resets;
//   resets.emplace_back(id, code);        // inside
//   for (auto [stream, code] : resets) ...
//
// For small default-constructible elements: the inline ones are assigned, never destroyed early.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace quic::core {

template <typename T, std::size_t N>
class InlineVector {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  InlineVector() = default;
  InlineVector(const InlineVector&) = default;
  InlineVector& operator=(const InlineVector&) = default;
  // A vector moved from is empty.
  InlineVector(InlineVector&& other) noexcept
      : inline_(std::move(other.inline_)), heap_(std::move(other.heap_)), size_(other.size_), spilled_(other.spilled_) {
    other.forget();
  }
  InlineVector& operator=(InlineVector&& other) noexcept {
    if (this != &other) {
      inline_ = std::move(other.inline_);
      heap_ = std::move(other.heap_);
      size_ = other.size_;
      spilled_ = other.spilled_;
      other.forget();
    }
    return *this;
  }

  T* data() { return spilled_ ? heap_.data() : inline_.data(); }
  const T* data() const { return spilled_ ? heap_.data() : inline_.data(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    return *insert(end(), T(std::forward<Args>(args)...));
  }
  void push_back(T value) { insert(end(), std::move(value)); }
  // Inserts `value` before `at`; returns where it went.
  iterator insert(const_iterator at, T value) {
    const auto index = static_cast<std::size_t>(at - begin());
    if (!spilled_ && size_ == N) spill();
    if (spilled_) {
      heap_.insert(heap_.begin() + static_cast<std::ptrdiff_t>(index), std::move(value));
    } else {
      std::move_backward(inline_.begin() + index, inline_.begin() + size_, inline_.begin() + size_ + 1);
      inline_[index] = std::move(value);
    }
    ++size_;
    return begin() + index;
  }
  // Appends [first, last); `at` must be the end.
  template <typename It>
  void insert(const_iterator at, It first, It last) {
    for (; first != last; ++first) at = insert(at, *first) + 1;
  }
  iterator erase(const_iterator at) {
    const auto index = static_cast<std::size_t>(at - begin());
    if (spilled_) {
      heap_.erase(heap_.begin() + static_cast<std::ptrdiff_t>(index));
    } else {
      std::move(inline_.begin() + index + 1, inline_.begin() + size_, inline_.begin() + index);
      inline_[size_ - 1] = T();
    }
    --size_;
    return begin() + index;
  }
  void pop_back() { erase(end() - 1); }
  void clear() {
    heap_.clear();
    inline_.fill(T());
    size_ = 0;
  }
  // Keeps the elements for which `keep` is true, in their order.
  template <typename Predicate>
  void retain(Predicate keep) {
    const auto kept = std::remove_if(begin(), end(), [&](const T& x) { return !keep(x); });
    while (end() != kept) pop_back();
  }

  friend bool operator==(const InlineVector& a, const InlineVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  void spill() {
    heap_.assign(std::make_move_iterator(inline_.begin()), std::make_move_iterator(inline_.begin() + size_));
    inline_.fill(T());
    spilled_ = true;
  }
  void forget() {
    heap_.clear();
    size_ = 0;
    spilled_ = false;
  }

  std::array<T, N> inline_{};
  std::vector<T> heap_;  // every element, once the vector held more than N
  std::size_t size_ = 0;
  bool spilled_ = false;
};

}  // namespace quic::core
