#include "quic/core/bytes.h"

#include <algorithm>

#include "quic/core/assert.h"

namespace quic::core {

Bytes Bytes::adopt(std::vector<std::uint8_t> buffer) {
  Bytes b;
  b.size_ = buffer.size();
  b.owner_ = std::make_shared<std::vector<std::uint8_t>>(std::move(buffer));
  return b;
}

Bytes Bytes::share(std::shared_ptr<std::vector<std::uint8_t>> owner) {
  Bytes b;
  b.size_ = owner ? owner->size() : 0;
  b.owner_ = std::move(owner);
  return b;
}

Bytes Bytes::copy_of(std::span<const std::uint8_t> data) { return adopt({data.begin(), data.end()}); }

Bytes Bytes::copy_of(std::string_view text) {
  return adopt({reinterpret_cast<const std::uint8_t*>(text.data()),
                reinterpret_cast<const std::uint8_t*>(text.data()) + text.size()});
}

Bytes Bytes::slice(std::size_t begin, std::size_t end) const {
  check(begin <= end && end <= size_, "Bytes slice out of bounds");
  Bytes b;
  b.owner_ = owner_;
  b.offset_ = offset_ + begin;
  b.size_ = end - begin;
  return b;
}

Bytes Bytes::split_off(std::size_t at) {
  Bytes rest = slice(at, size_);
  size_ = at;
  return rest;
}

Bytes Bytes::split_to(std::size_t at) {
  Bytes head = slice(0, at);
  offset_ += at;
  size_ -= at;
  return head;
}

void Bytes::advance(std::size_t n) {
  check(n <= size_, "Bytes advance past the end");
  offset_ += n;
  size_ -= n;
}

void Bytes::truncate(std::size_t n) { size_ = std::min(size_, n); }

std::span<std::uint8_t> Bytes::mutable_span() {
  if (!owner_) return {};
  return {owner_->data() + offset_, size_};
}

bool operator==(const Bytes& a, const Bytes& b) { return a == b.span(); }

bool operator==(const Bytes& a, std::span<const std::uint8_t> b) {
  return std::ranges::equal(a.span(), b);
}

}  // namespace quic::core
