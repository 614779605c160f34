// Bytes: a view into a shared, reference-counted byte buffer. Slices share the allocation and keep
// it alive, so a received datagram is split into packets, frames and stream pieces without a copy.
//
//   auto datagram = quic::core::Bytes::adopt(std::move(buffer));
//   auto rest = datagram.split_off(1200);   // datagram keeps [0, 1200), rest the remainder
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace quic::core {

class Bytes {
 public:
  Bytes() = default;
  // Takes ownership of `buffer` without copying it.
  static Bytes adopt(std::vector<std::uint8_t> buffer);
  static Bytes copy_of(std::span<const std::uint8_t> data);
  static Bytes copy_of(std::string_view text);
  // A view of all of `owner`, shared with its other holders (a pool of receive buffers that
  // reuses a buffer once no view holds it).
  static Bytes share(std::shared_ptr<std::vector<std::uint8_t>> owner);

  const std::uint8_t* data() const { return owner_ ? owner_->data() + offset_ : nullptr; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  // The size of the allocation this view keeps alive.
  std::size_t allocation_size() const { return owner_ ? owner_->size() : 0; }

  // The sub-view [begin, end), sharing the allocation.
  Bytes slice(std::size_t begin, std::size_t end) const;
  // Keeps [0, at) and returns [at, size).
  Bytes split_off(std::size_t at);
  // Returns [0, at) and keeps [at, size).
  Bytes split_to(std::size_t at);
  void advance(std::size_t n);
  void truncate(std::size_t n);
  // Writable access for in-place transformations of a buffer this view owns (header unmasking).
  std::span<std::uint8_t> mutable_span();

  friend bool operator==(const Bytes& a, const Bytes& b);
  friend bool operator==(const Bytes& a, std::span<const std::uint8_t> b);

 private:
  std::shared_ptr<std::vector<std::uint8_t>> owner_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace quic::core
