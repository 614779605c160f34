// VarInt: the variable-length integer of QUIC (0 to 2^62 - 1), its writer and its reader, and
// Reader, the byte cursor that every decoder of the core reads from.
//
//   std::vector<std::uint8_t> out;
//   quic::core::varint::encode(37, out);               // 0x25
//   quic::core::Reader r(out);
//   auto v = quic::core::varint::read(r);              // 37
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error_format.h"
#include "common/result.h"

namespace quic::core {

struct UnexpectedEnd {
  std::string_view text() const { return "unexpected end"; }
  friend bool operator==(UnexpectedEnd, UnexpectedEnd) = default;
};
struct VarIntBoundsExceeded {
  std::string_view text() const { return "value too large for a variable-length integer"; }
  friend bool operator==(VarIntBoundsExceeded, VarIntBoundsExceeded) = default;
};
std::string_view debug_string(UnexpectedEnd);         // "UnexpectedEnd"
std::string_view debug_string(VarIntBoundsExceeded);  // "VarIntBoundsExceeded"

class VarInt {
 public:
  static constexpr std::uint64_t kMax = (std::uint64_t{1} << 62) - 1;

  constexpr VarInt() = default;
  static constexpr VarInt from_u32(std::uint32_t v) { return VarInt(v); }
  static constexpr common::Result<VarInt, VarIntBoundsExceeded> from_u64(std::uint64_t v) {
    if (v > kMax) return std::unexpected(VarIntBoundsExceeded{});
    return VarInt(v);
  }
  // For values the caller has already bounded; a larger one stops the process.
  static VarInt from_u64_checked(std::uint64_t v);

  constexpr std::uint64_t value() const { return value_; }
  std::size_t size() const;
  friend constexpr auto operator<=>(VarInt, VarInt) = default;

 private:
  constexpr explicit VarInt(std::uint64_t v) : value_(v) {}
  std::uint64_t value_ = 0;
};

// A read position over a byte span. Reads never go past the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return pos_ == data_.size(); }
  std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }

  std::optional<std::uint8_t> u8();
  // Big-endian unsigned integer of `n` bytes (n <= 8).
  std::optional<std::uint64_t> uint_be(std::size_t n);
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t n);
  bool skip(std::size_t n);

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Appends the low `n` bytes of `v` (n <= 8), most significant first, in one insertion: the
// writers of packets and frames append to the datagram buffer without a capacity check per byte.
inline void put_uint_be(std::uint64_t v, std::size_t n, std::vector<std::uint8_t>& out) {
  std::uint8_t bytes[8];
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
  out.insert(out.end(), bytes, bytes + n);
}

namespace varint {

// A value above VarInt::kMax: stops the process.
[[noreturn]] void out_of_range();

// Encoded size of `v` (1, 2, 4 or 8); `v` must be at most VarInt::kMax.
inline std::size_t size(std::uint64_t v) {
  if (v < (std::uint64_t{1} << 6)) return 1;
  if (v < (std::uint64_t{1} << 14)) return 2;
  if (v < (std::uint64_t{1} << 30)) return 4;
  if (v > VarInt::kMax) out_of_range();
  return 8;
}
// Appends `v` in the smallest of the four sizes. A value above VarInt::kMax stops the process.
inline void encode(std::uint64_t v, std::vector<std::uint8_t>& out) {
  const std::size_t n = size(v);
  // The two top bits of the first byte give the size: 00, 01, 10 or 11 for 1, 2, 4 or 8 bytes.
  const std::uint64_t prefix = n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3;
  put_uint_be(v | prefix << (8 * n - 2), n, out);
}
inline void encode(VarInt v, std::vector<std::uint8_t>& out) { encode(v.value(), out); }
// Reads one integer; longer-than-needed encodings are accepted.
common::Result<std::uint64_t, UnexpectedEnd> read(Reader& r);

}  // namespace varint

}  // namespace quic::core

template <>
inline constexpr bool common::kFormatsAsText<quic::core::UnexpectedEnd> = true;
template <>
inline constexpr bool common::kFormatsAsText<quic::core::VarIntBoundsExceeded> = true;
