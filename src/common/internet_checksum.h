// The Internet checksum: the 16-bit one's-complement sum of a byte run read as big-endian words,
// an odd last byte padded with a zero byte. The one place that IP headers, UDP, TCP and ICMP
// compute and verify it.
//
//   common::ChecksumAccumulator acc;
//   acc.add_ipv4_pseudo_header(src, dst, 17, udp.size());
//   acc.add(udp);
//   std::uint16_t field = acc.checksum();   // ~sum, what goes on the wire
//   bool ok = acc.sum() == 0xFFFF;          // over a run that already holds its checksum
//
// Spans may start at any address and have any length; a run split into several spans sums as the
// bytes joined (a span that follows an odd-length one is summed with its bytes swapped).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace common {

// The folded one's-complement sum of `bytes` alone, as a big-endian word value.
std::uint16_t internet_sum(std::span<const std::uint8_t> bytes);

// Folds a wide sum of 16-bit words to 16 bits with end-around carries.
std::uint16_t fold_internet_sum(std::uint64_t wide);

// The checksum field after one 16-bit word of the covered bytes changed from `old_word` to
// `new_word` (big-endian word values), without summing the rest again: RFC 1624's
// HC' = ~(~HC + ~m + m'), which gives what a full recomputation gives (never -0 for a run
// that holds a non-zero word).
std::uint16_t update_internet_checksum(std::uint16_t checksum, std::uint16_t old_word, std::uint16_t new_word);

// Writes the header checksum of an IPv4 header (bytes 10 and 11, computed with them zeroed) over
// all of `header`, which the caller cuts to the header length; a header under 12 bytes is left
// alone.
void write_ipv4_header_checksum(std::span<std::uint8_t> header);

class ChecksumAccumulator {
 public:
  void add(std::span<const std::uint8_t> bytes);
  void add_u16(std::uint16_t word);
  void add_u32(std::uint32_t word);
  // Source, destination, zero, protocol, upper-layer length (RFC 768 / RFC 9293 pseudo-header).
  void add_ipv4_pseudo_header(const std::array<std::uint8_t, 4>& src, const std::array<std::uint8_t, 4>& dst,
                              std::uint8_t protocol, std::uint16_t upper_len);
  // Source, destination, 32-bit upper-layer length, three zero bytes, next header (RFC 8200 8.1).
  void add_ipv6_pseudo_header(const std::array<std::uint8_t, 16>& src, const std::array<std::uint8_t, 16>& dst,
                              std::uint8_t next_header, std::uint32_t upper_len);

  // The folded sum; 0xFFFF over a run with a correct checksum in it.
  std::uint16_t sum() const { return fold_internet_sum(wide_); }
  // The value for the checksum field: the complement of the folded sum.
  std::uint16_t checksum() const { return static_cast<std::uint16_t>(~sum()); }

 private:
  std::uint64_t wide_ = 0;
  bool odd_ = false;  // the bytes so far have odd length: the next byte is a low byte
};

}  // namespace common
