#include "common/internet_checksum.h"

#include <bit>
#include <cstring>

namespace common {
namespace {

// The one's-complement sum is independent of byte order (RFC 1071 2(B)): words are summed as
// the machine loads them and the folded result is turned to big-endian once.
std::uint64_t native_wide_sum(const std::uint8_t* p, std::size_t n) {
  // 64-bit words into two sums, each with its carries out counted apart: a carry out of bit 63 is
  // worth 2^64, which is 1 in one's-complement arithmetic on 16-bit words (2^16 is). Two chains
  // keep each add from waiting on the one before.
  std::uint64_t s0 = 0, s1 = 0, c0 = 0, c1 = 0;
  const auto add = [](std::uint64_t& sum, std::uint64_t& carries, std::uint64_t word) {
    sum += word;
    carries += sum < word;
  };
  while (n >= 64) {
    std::uint64_t w[8];
    std::memcpy(w, p, 64);
    add(s0, c0, w[0]);
    add(s1, c1, w[1]);
    add(s0, c0, w[2]);
    add(s1, c1, w[3]);
    add(s0, c0, w[4]);
    add(s1, c1, w[5]);
    add(s0, c0, w[6]);
    add(s1, c1, w[7]);
    p += 64;
    n -= 64;
  }
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    add(s0, c0, w);
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    // The last bytes keep their places in a zeroed word: an odd last byte is the first of a word
    // padded with zero, in either byte order.
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    add(s1, c1, w);
  }
  // Each sum folded to 33 bits, the carry counts beside: far from overflowing 64 bits.
  return (s0 & 0xFFFFFFFF) + (s0 >> 32) + (s1 & 0xFFFFFFFF) + (s1 >> 32) + c0 + c1;
}

std::uint16_t swap16(std::uint16_t v) { return static_cast<std::uint16_t>((v << 8) | (v >> 8)); }

}  // namespace

std::uint16_t fold_internet_sum(std::uint64_t wide) {
  while (wide >> 16) wide = (wide & 0xFFFF) + (wide >> 16);
  return static_cast<std::uint16_t>(wide);
}

std::uint16_t update_internet_checksum(std::uint16_t checksum, std::uint16_t old_word, std::uint16_t new_word) {
  const std::uint64_t wide = std::uint64_t{static_cast<std::uint16_t>(~checksum)} +
                             std::uint64_t{static_cast<std::uint16_t>(~old_word)} + new_word;
  return static_cast<std::uint16_t>(~fold_internet_sum(wide));
}

std::uint16_t internet_sum(std::span<const std::uint8_t> bytes) {
  std::uint16_t native = fold_internet_sum(native_wide_sum(bytes.data(), bytes.size()));
  return std::endian::native == std::endian::little ? swap16(native) : native;
}

void ChecksumAccumulator::add(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::uint16_t s = internet_sum(bytes);
  wide_ += odd_ ? swap16(s) : s;
  odd_ ^= (bytes.size() & 1) != 0;
}

void ChecksumAccumulator::add_u16(std::uint16_t word) {
  std::uint8_t b[2] = {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
  add(b);
}

void ChecksumAccumulator::add_u32(std::uint32_t word) {
  add_u16(static_cast<std::uint16_t>(word >> 16));
  add_u16(static_cast<std::uint16_t>(word));
}

namespace {

// The big-endian 16-bit words of `bytes` (an even count) summed, unfolded.
template <std::size_t N>
std::uint64_t word_sum(const std::array<std::uint8_t, N>& bytes) {
  static_assert(N % 2 == 0);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < N; i += 2) sum += std::uint64_t{bytes[i]} << 8 | bytes[i + 1];
  return sum;
}

}  // namespace

// A pseudo-header is summed once per segment: its words are added straight, as add() would sum
// its even number of bytes (swapped after an odd run), without a pass of the general sum per field.
void ChecksumAccumulator::add_ipv4_pseudo_header(const std::array<std::uint8_t, 4>& src,
                                                 const std::array<std::uint8_t, 4>& dst, std::uint8_t protocol,
                                                 std::uint16_t upper_len) {
  const std::uint16_t s = fold_internet_sum(word_sum(src) + word_sum(dst) + protocol + upper_len);
  wide_ += odd_ ? swap16(s) : s;
}

void ChecksumAccumulator::add_ipv6_pseudo_header(const std::array<std::uint8_t, 16>& src,
                                                 const std::array<std::uint8_t, 16>& dst, std::uint8_t next_header,
                                                 std::uint32_t upper_len) {
  const std::uint16_t s =
      fold_internet_sum(word_sum(src) + word_sum(dst) + (upper_len >> 16) + (upper_len & 0xFFFF) + next_header);
  wide_ += odd_ ? swap16(s) : s;
}

void write_ipv4_header_checksum(std::span<std::uint8_t> header) {
  if (header.size() < 12) return;
  header[10] = 0;
  header[11] = 0;
  std::uint16_t field = static_cast<std::uint16_t>(~internet_sum(header));
  header[10] = static_cast<std::uint8_t>(field >> 8);
  header[11] = static_cast<std::uint8_t>(field);
}

}  // namespace common
