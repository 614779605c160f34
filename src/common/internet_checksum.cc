#include "common/internet_checksum.h"

#include <bit>
#include <cstring>

namespace common {
namespace {

// The one's-complement sum is independent of byte order (RFC 1071 2(B)): words are summed as
// the machine loads them and the folded result is turned to big-endian once.
std::uint64_t native_wide_sum(const std::uint8_t* p, std::size_t n) {
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
  // 32 bytes per step as eight 32-bit words into four 64-bit sums: no carry is lost below
  // 2^32 steps, far beyond any buffer.
  while (n >= 32) {
    std::uint32_t w[8];
    std::memcpy(w, p, 32);
    a += std::uint64_t{w[0]} + w[1];
    b += std::uint64_t{w[2]} + w[3];
    c += std::uint64_t{w[4]} + w[5];
    d += std::uint64_t{w[6]} + w[7];
    p += 32;
    n -= 32;
  }
  while (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    a += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    b += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    // The last byte is the high byte of a word padded with zero.
    c += std::endian::native == std::endian::little ? std::uint64_t{p[0]} : std::uint64_t{p[0]} << 8;
  }
  std::uint64_t total = (a & 0xFFFFFFFF) + (a >> 32) + (b & 0xFFFFFFFF) + (b >> 32) + (c & 0xFFFFFFFF) +
                        (c >> 32) + (d & 0xFFFFFFFF) + (d >> 32);
  return total;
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

void ChecksumAccumulator::add_ipv4_pseudo_header(const std::array<std::uint8_t, 4>& src,
                                                 const std::array<std::uint8_t, 4>& dst, std::uint8_t protocol,
                                                 std::uint16_t upper_len) {
  add(src);
  add(dst);
  add_u16(protocol);
  add_u16(upper_len);
}

void ChecksumAccumulator::add_ipv6_pseudo_header(const std::array<std::uint8_t, 16>& src,
                                                 const std::array<std::uint8_t, 16>& dst, std::uint8_t next_header,
                                                 std::uint32_t upper_len) {
  add(src);
  add(dst);
  add_u32(upper_len);
  add_u32(next_header);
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
