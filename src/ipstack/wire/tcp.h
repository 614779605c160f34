// TCP segments: wrapping sequence numbers, the checked view, and the parsed segment with its
// options (MSS, window scale, SACK-permitted, SACK, timestamps).
//
//   SeqNumber s(4294967280u);  s + 32 == SeqNumber(16), and SeqNumber(16) > s
//   auto packet = TcpPacket::new_checked(ip_payload);
//   auto repr = TcpRepr::parse(*packet, src, dst, caps);   // payload borrows the packet
//   repr->emit(out.first(repr->buffer_len()), src, dst, caps);
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "ipstack/wire/ip.h"

namespace ipstack::wire {

// A 32-bit sequence number; order and differences are modulo 2^32. Adding or subtracting more
// than 2^31 − 1, or taking a negative difference, is a programming error and stops the process.
class SeqNumber {
 public:
  constexpr SeqNumber() = default;
  constexpr explicit SeqNumber(std::uint32_t v) : value_(v) {}
  constexpr std::uint32_t value() const { return value_; }

  SeqNumber operator+(std::size_t n) const;
  SeqNumber operator-(std::size_t n) const;
  SeqNumber& operator+=(std::size_t n) { return *this = *this + n; }
  // The distance from `other` up to this; stops the process when `other` is after this.
  std::size_t operator-(SeqNumber other) const;

  friend constexpr bool operator==(SeqNumber, SeqNumber) = default;
  friend constexpr bool operator<(SeqNumber a, SeqNumber b) { return static_cast<std::int32_t>(b.value_ - a.value_) > 0; }
  friend constexpr bool operator>(SeqNumber a, SeqNumber b) { return b < a; }
  friend constexpr bool operator<=(SeqNumber a, SeqNumber b) { return !(b < a); }
  friend constexpr bool operator>=(SeqNumber a, SeqNumber b) { return !(a < b); }

  std::string to_string() const { return std::to_string(value_); }
  std::string debug() const { return "SeqNumber(" + to_string() + ")"; }

 private:
  std::uint32_t value_ = 0;
};

// A TCP header whose announced length fits: at least 20 bytes, data offset 5 or more.
class TcpPacket {
 public:
  static Result<TcpPacket> new_checked(std::span<const std::uint8_t> buffer);
  std::uint16_t src_port() const { return read_u16(bytes_, 0); }
  std::uint16_t dst_port() const { return read_u16(bytes_, 2); }
  std::uint32_t seq_number() const { return read_u32(bytes_, 4); }
  std::uint32_t ack_number() const { return read_u32(bytes_, 8); }
  std::size_t header_len() const { return static_cast<std::size_t>(bytes_[12] >> 4) * 4; }
  std::uint8_t flags() const { return bytes_[13]; }
  std::uint16_t window_len() const { return read_u16(bytes_, 14); }
  std::span<const std::uint8_t> options() const { return bytes_.subspan(20, header_len() - 20); }
  std::span<const std::uint8_t> payload() const { return bytes_.subspan(header_len()); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

  static constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

 private:
  explicit TcpPacket(std::span<const std::uint8_t> b) : bytes_(b) {}
  std::span<const std::uint8_t> bytes_;
};

enum class TcpControl : std::uint8_t { None, Psh, Syn, Fin, Rst };

struct TcpRepr {
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  TcpControl control = TcpControl::None;
  SeqNumber seq_number;
  std::optional<SeqNumber> ack_number;
  std::uint16_t window_len = 0;
  std::optional<std::uint8_t> window_scale;
  std::optional<std::uint16_t> max_seg_size;
  bool sack_permitted = false;
  std::array<std::optional<std::pair<std::uint32_t, std::uint32_t>>, 3> sack_ranges{};
  std::optional<std::pair<std::uint32_t, std::uint32_t>> timestamp;  // (TSval, TSecr)
  std::span<const std::uint8_t> payload;

  // Refuses ports 0, contradictory controls, a bad checksum (when verifying) and bad options.
  static Result<TcpRepr> parse(const TcpPacket& packet, const IpAddress& src, const IpAddress& dst,
                               const ChecksumModes& caps);
  std::size_t header_len() const;
  std::size_t buffer_len() const { return header_len() + payload.size(); }
  // `out` holds at least buffer_len() bytes.
  void emit(std::span<std::uint8_t> out, const IpAddress& src, const IpAddress& dst, const ChecksumModes& caps) const;
  std::string display() const;
};

}  // namespace ipstack::wire
