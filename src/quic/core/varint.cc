/*
 * Implements the bounds-checked byte cursor and the integer decoder built on it. A failed read
 * leaves the position where it was.
 */
#include "quic/core/varint.h"

#include "common/result.h"
#include "quic/core/assert.h"

namespace quic::core {

std::string_view debug_string(UnexpectedEnd) { return "UnexpectedEnd"; }
std::string_view debug_string(VarIntBoundsExceeded) { return "VarIntBoundsExceeded"; }

VarInt VarInt::from_u64_checked(std::uint64_t v) {
  check(v <= kMax, "internal error: entered unreachable code: malformed VarInt");
  return VarInt(v);
}

std::size_t VarInt::size() const { return varint::size(value_); }

std::optional<std::uint8_t> Reader::u8() {
  if (empty()) return std::nullopt;
  return data_[pos_++];
}

// Zero bytes yield 0; more than 8 are refused because they would not fit the result.
std::optional<std::uint64_t> Reader::uint_be(std::size_t n) {
  if (n > 8 || remaining() < n) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += n;
  return v;
}

// The span views the input without copying, so it lives only as long as that buffer.
std::optional<std::span<const std::uint8_t>> Reader::bytes(std::size_t n) {
  if (remaining() < n) return std::nullopt;
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

bool Reader::skip(std::size_t n) {
  if (remaining() < n) return false;
  pos_ += n;
  return true;
}

namespace varint {

void out_of_range() { assertion_failed("internal error: entered unreachable code: malformed VarInt"); }

common::Result<std::uint64_t, UnexpectedEnd> read(Reader& r) {
  if (r.empty()) return std::unexpected(UnexpectedEnd{});
  const std::uint8_t first = r.rest()[0];
  // The two top bits are the exponent of the size: 0x40 gives 1 << 1, two bytes.
  const std::size_t n = std::size_t{1} << (first >> 6);
  auto v = r.uint_be(n);
  if (!v) return std::unexpected(UnexpectedEnd{});
  // Clears the size bits: 40 25 reads as 0x4025, and masking with 0x3fff leaves 37.
  const std::uint64_t mask = n == 8 ? ~std::uint64_t{0} >> 2 : (std::uint64_t{1} << (8 * n - 2)) - 1;
  return *v & mask;
}

}  // namespace varint

}  // namespace quic::core
