// Hand-built TCP packets for the bridge's tests: IPv4 or IPv6 with both checksums right (or
// spoiled afterwards by the test).
//
//   auto syn = v4_packet({.sport = 40'000, .dport = 443});
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "common/internet_checksum.h"

namespace ipstack_bridge_test::packets {

using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;

inline constexpr std::uint8_t kSyn = 0x02, kAck = 0x10, kFin = 0x01, kRst = 0x04;
inline const V4 kPeer{10, 0, 0, 2}, kTarget{192, 168, 1, 7};

// The defaults describe a valid SYN, so a test names only the fields it changes. Designated
// initializers must follow the declaration order.
struct Segment {
  std::uint16_t sport = 40'000, dport = 443;
  std::uint8_t flags = kSyn;
  std::vector<std::uint8_t> options{2, 4, 0x05, 0xb4};  // MSS 1,460
  std::vector<std::uint8_t> payload{};
  std::uint32_t seq = 1;
  std::uint32_t ack = 1;  // sent only with kAck
};

// Leaves the checksum octets 16 and 17 at zero, as the callers need when they sum the segment and
// then fill them in.
inline std::vector<std::uint8_t> tcp_bytes(const Segment& s) {
  // The options must come padded to a multiple of 4 octets and be at most 40 long, or the data
  // offset below can't express the header's size.
  std::vector<std::uint8_t> t(20 + s.options.size());
  t[0] = static_cast<std::uint8_t>(s.sport >> 8), t[1] = static_cast<std::uint8_t>(s.sport);
  t[2] = static_cast<std::uint8_t>(s.dport >> 8), t[3] = static_cast<std::uint8_t>(s.dport);
  for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<std::uint8_t>(s.seq >> (24 - 8 * i));
  if (s.flags & kAck) {
    for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<std::uint8_t>(s.ack >> (24 - 8 * i));
  }
  // Computed before the payload is appended, so that it counts header words only: 24 octets give
  // 6, stored as 0x60.
  t[12] = static_cast<std::uint8_t>((t.size() / 4) << 4);
  t[13] = s.flags;
  t[14] = 0xff, t[15] = 0xff;
  std::copy(s.options.begin(), s.options.end(), t.begin() + 20);
  t.insert(t.end(), s.payload.begin(), s.payload.end());
  return t;
}

// An IPv4 packet with both checksums right.
inline std::vector<std::uint8_t> v4_packet(const Segment& s, V4 src = kPeer, V4 dst = kTarget) {
  auto t = tcp_bytes(s);
  common::ChecksumAccumulator acc;
  // The length in the pseudo-header covers TCP header, options and payload, and 6 is TCP's
  // protocol number.
  acc.add_ipv4_pseudo_header(src, dst, 6, static_cast<std::uint16_t>(t.size()));
  acc.add(t);
  const auto sum = acc.checksum();
  t[16] = static_cast<std::uint8_t>(sum >> 8), t[17] = static_cast<std::uint8_t>(sum);
  std::vector<std::uint8_t> p(20);
  p[0] = 0x45;
  const auto total = static_cast<std::uint16_t>(20 + t.size());
  p[2] = static_cast<std::uint8_t>(total >> 8), p[3] = static_cast<std::uint8_t>(total);
  p[6] = 0x40;  // Don't Fragment
  p[8] = 64, p[9] = 6;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  // Runs once the other header fields are set and while p holds just the 20 header octets; the
  // segment is appended afterwards.
  common::write_ipv4_header_checksum(p);
  p.insert(p.end(), t.begin(), t.end());
  return p;
}

// IPv6 has no header checksum, so only the TCP one is computed.
inline std::vector<std::uint8_t> v6_packet(const Segment& s, V6 src, V6 dst) {
  auto t = tcp_bytes(s);
  common::ChecksumAccumulator acc;
  acc.add_ipv6_pseudo_header(src, dst, 6, static_cast<std::uint32_t>(t.size()));
  acc.add(t);
  const auto sum = acc.checksum();
  t[16] = static_cast<std::uint8_t>(sum >> 8), t[17] = static_cast<std::uint8_t>(sum);
  std::vector<std::uint8_t> p(40);
  p[0] = 0x60;
  // Unlike IPv4's total length, this field leaves out the 40-octet header: a default segment gives
  // 24, not 64.
  p[4] = static_cast<std::uint8_t>(t.size() >> 8), p[5] = static_cast<std::uint8_t>(t.size());
  p[6] = 6, p[7] = 64;
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  p.insert(p.end(), t.begin(), t.end());
  return p;
}

}  // namespace ipstack_bridge_test::packets
