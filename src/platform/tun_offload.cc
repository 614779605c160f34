#include "platform/tun_offload.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/internet_checksum.h"

namespace platform::tun::offload {

namespace {

std::uint16_t load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, sizeof v); }
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kFin = 0x01;

// Where a TCP segment's parts lie, for a packet that is one whole IPv4 (no options, not a
// fragment) or IPv6 (no extension headers) TCP segment.
struct Segment {
  std::size_t ip_length = 0;   // 20 or 40
  std::size_t tcp_length = 0;  // header with options
  std::size_t payload = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
  bool v6 = false;
};

bool parse(std::span<const std::uint8_t> p, Segment& s) {
  if (p.size() < 40) return false;
  if (p[0] == 0x45) {
    if (p[9] != kTcp || be16(&p[2]) != p.size() || (be16(&p[6]) & 0x3FFF) != 0) return false;
    s.ip_length = 20;
    s.v6 = false;
  } else if (p[0] >> 4 == 6) {
    if (p.size() < 60 || p[6] != kTcp || be16(&p[4]) + 40u != p.size()) return false;
    s.ip_length = 40;
    s.v6 = true;
  } else {
    return false;
  }
  const std::uint8_t* tcp = p.data() + s.ip_length;
  s.tcp_length = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (s.tcp_length < 20 || s.ip_length + s.tcp_length > p.size()) return false;
  s.payload = p.size() - s.ip_length - s.tcp_length;
  s.seq = be32(tcp + 4);
  s.flags = tcp[13];
  return true;
}

// Whether `b` may follow `a` in one large segment: the same IP header but for the length and
// identification (and the IPv4 header checksum that covers them), the same TCP header but for
// the sequence number, flags and checksum.
bool same_flow(std::span<const std::uint8_t> a, const Segment& sa, std::span<const std::uint8_t> b, const Segment& sb) {
  if (sa.v6 != sb.v6 || sa.tcp_length != sb.tcp_length) return false;
  const auto equal = [&](std::size_t from, std::size_t to) {
    return std::equal(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(to),
                      b.begin() + static_cast<std::ptrdiff_t>(from));
  };
  if (sa.v6) {
    if (!equal(0, 4) || !equal(6, 40)) return false;
  } else {
    if (!equal(0, 2) || !equal(6, 10) || !equal(12, 20)) return false;
  }
  const std::size_t t = sa.ip_length;
  return equal(t, t + 4) && equal(t + 8, t + 13) && equal(t + 14, t + 16) && equal(t + 18, t + sa.tcp_length);
}

// The lead's IP header made to stand for a large segment of `length` bytes (the IPv4 header
// checksum made anew), and the pseudo-header's sum over the whole for its checksum field.
std::uint16_t lead_for_length(std::uint8_t* ip, bool v6, std::size_t length, std::uint8_t protocol) {
  common::ChecksumAccumulator pseudo;
  if (v6) {
    const std::size_t upper = length - 40;
    put_be16(ip + 4, static_cast<std::uint16_t>(upper));
    std::array<std::uint8_t, 16> src, dst;
    std::copy_n(ip + 8, 16, src.begin());
    std::copy_n(ip + 24, 16, dst.begin());
    pseudo.add_ipv6_pseudo_header(src, dst, protocol, static_cast<std::uint32_t>(upper));
  } else {
    put_be16(ip + 2, static_cast<std::uint16_t>(length));
    common::write_ipv4_header_checksum(std::span(ip, 20));
    std::array<std::uint8_t, 4> src, dst;
    std::copy_n(ip + 12, 4, src.begin());
    std::copy_n(ip + 16, 4, dst.begin());
    pseudo.add_ipv4_pseudo_header(src, dst, protocol, static_cast<std::uint16_t>(length - 20));
  }
  return pseudo.sum();
}

}  // namespace

Header decode(std::span<const std::uint8_t, kHeaderSize> b) {
  Header h;
  h.flags = b[0];
  h.gso_type = b[1];
  h.header_length = load16(&b[2]);
  h.segment_size = load16(&b[4]);
  h.checksum_start = load16(&b[6]);
  h.checksum_offset = load16(&b[8]);
  return h;
}

std::array<std::uint8_t, kHeaderSize> encode(const Header& h) {
  std::array<std::uint8_t, kHeaderSize> b{};
  b[0] = h.flags;
  b[1] = h.gso_type;
  store16(&b[2], h.header_length);
  store16(&b[4], h.segment_size);
  store16(&b[6], h.checksum_start);
  store16(&b[8], h.checksum_offset);
  return b;
}

namespace {

// Whether a partial checksum that starts at `start` with its field at `start + offset` is the TCP
// checksum of `packet` over its whole TCP segment: the IP header that leads straight to TCP (no
// IPv4 options, not a fragment, no IPv6 extension headers) and whose length is the packet's.
bool is_tcp_checksum(std::span<const std::uint8_t> packet, std::size_t start, std::size_t offset) {
  if (offset != 16 || packet.size() < 40) return false;
  if (packet[0] == 0x45) {
    return start == 20 && packet[9] == kTcp && be16(&packet[2]) == packet.size() && (be16(&packet[6]) & 0x3FFF) == 0;
  }
  if (packet[0] >> 4 == 6) {
    return packet.size() >= 60 && start == 40 && packet[6] == kTcp && be16(&packet[4]) + 40u == packet.size();
  }
  return false;
}

// Where the TCP header of a segment with a partial checksum starts, and its length; none when the
// packet is no whole TCP segment.
std::optional<std::pair<std::size_t, std::size_t>> partial_tcp_segment(std::span<const std::uint8_t> packet) {
  const std::size_t start = !packet.empty() && packet[0] >> 4 == 6 ? 40 : 20;
  if (!is_tcp_checksum(packet, start, 16)) return std::nullopt;
  const std::size_t tcp_length = static_cast<std::size_t>(packet[start + 12] >> 4) * 4;
  if (tcp_length < 20 || start + tcp_length > packet.size()) return std::nullopt;
  return std::pair{start, tcp_length};
}

}  // namespace

std::optional<Header> partial_checksum_header(std::span<const std::uint8_t> packet) {
  const auto segment = partial_tcp_segment(packet);
  if (!segment) return std::nullopt;
  Header h;
  h.flags = Header::kNeedsChecksum;
  h.checksum_start = static_cast<std::uint16_t>(segment->first);
  h.checksum_offset = 16;
  return h;
}

std::size_t complete_partial_checksum(std::span<const std::uint8_t> packet, std::array<std::uint8_t, 120>& lead) {
  const auto segment = partial_tcp_segment(packet);
  if (!segment) return 0;
  const auto [start, tcp_length] = *segment;
  const std::size_t length = start + tcp_length;
  std::copy_n(packet.begin(), length, lead.begin());
  // The field's pseudo-header sum is summed with the rest, as the kernel completes it.
  const std::uint16_t sum = common::internet_sum(packet.subspan(start));
  put_be16(&lead[start + 16], static_cast<std::uint16_t>(~sum));
  return length;
}

Input finish_input(const Header& h, std::span<std::uint8_t> packet, bool leave_tcp_partial) {
  constexpr auto refused = Input::Refused;
  if ((h.flags & ~(Header::kNeedsChecksum | Header::kDataValid)) != 0) return refused;
  if (h.header_length > packet.size()) return refused;
  switch (h.gso_type) {
    case Header::kGsoNone:
      break;
    case Header::kGsoTcpV4:
    case Header::kGsoTcpV6: {
      const bool v4 = h.gso_type == Header::kGsoTcpV4;
      if (packet.size() < (v4 ? 20u : 40u) || h.segment_size == 0) return refused;
      if (v4 ? (packet[0] >> 4 != 4 || packet[9] != kTcp) : (packet[0] >> 4 != 6 || packet[6] != kTcp)) return refused;
      break;
    }
    default:
      return refused;  // UDP segments and ECN were never offered
  }
  if ((h.flags & Header::kNeedsChecksum) == 0) return Input::Plain;
  // The field holds the pseudo-header's sum; the sum from the start over the rest completes it.
  const std::size_t field = std::size_t{h.checksum_start} + h.checksum_offset;
  if (h.checksum_start >= packet.size() || field + 2 > packet.size()) return refused;
  const bool tcp = is_tcp_checksum(packet, h.checksum_start, h.checksum_offset);
  // Summing a 64 KB segment costs more than the rest of its read: left to a receiver that asked.
  if (tcp && leave_tcp_partial) return Input::TcpChecksumLeftPartial;
  const std::uint16_t sum = common::internet_sum(packet.subspan(h.checksum_start));
  put_be16(&packet[field], static_cast<std::uint16_t>(~sum));
  return tcp ? Input::TcpChecksumCompleted : Input::Plain;
}

Run plan(std::span<const std::span<const std::uint8_t>> packets, std::size_t max_length, std::size_t max_count) {
  Run run;
  if (packets.empty()) return run;
  Segment first;
  if (!parse(packets[0], first) || first.payload == 0 || first.flags != kAck) return run;
  std::size_t length = packets[0].size();
  Segment last = first;
  std::size_t count = 1;
  while (count < packets.size() && count < max_count && (last.flags == kAck) && last.payload == first.payload) {
    const auto next = packets[count];
    Segment s;
    if (!parse(next, s) || s.payload == 0 || s.payload > first.payload) break;
    if ((s.flags & ~(kPsh | kFin)) != kAck || s.seq != last.seq + static_cast<std::uint32_t>(last.payload)) break;
    if (length + s.payload > max_length || !same_flow(packets[0], first, next, s)) break;
    length += s.payload;
    last = s;
    ++count;
  }
  if (count == 1) return run;

  run.count = count;
  run.header_bytes = first.ip_length + first.tcp_length;
  run.lead_length = run.header_bytes;
  std::copy_n(packets[0].begin(), run.lead_length, run.lead.begin());
  std::uint8_t* ip = run.lead.data();
  std::uint8_t* tcp = ip + first.ip_length;
  tcp[13] = last.flags;
  // The kernel completes the checksum of each segment it cuts from the pseudo-header's sum.
  put_be16(tcp + 16, lead_for_length(ip, first.v6, length, kTcp));
  run.header.flags = Header::kNeedsChecksum;
  run.header.gso_type = first.v6 ? Header::kGsoTcpV6 : Header::kGsoTcpV4;
  run.header.header_length = static_cast<std::uint16_t>(run.lead_length);
  run.header.segment_size = static_cast<std::uint16_t>(first.payload);
  run.header.checksum_start = static_cast<std::uint16_t>(first.ip_length);
  run.header.checksum_offset = 16;
  return run;
}

namespace {

constexpr std::uint8_t kUdp = 17;

// Where a UDP datagram's parts lie, for a packet that is one whole IPv4 (no options, not a
// fragment) or IPv6 (no extension headers) UDP datagram whose UDP length is the packet's and
// whose checksum holds (or is absent on IPv4).
struct Datagram {
  std::size_t ip_length = 0;  // 20 or 40
  std::size_t payload = 0;
  bool v6 = false;
};

bool parse_udp(std::span<const std::uint8_t> p, Datagram& d) {
  common::ChecksumAccumulator sum;
  if (p.size() >= 28 && p[0] == 0x45) {
    if (p[9] != kUdp || be16(&p[2]) != p.size() || (be16(&p[6]) & 0x3FFF) != 0) return false;
    // The header's checksum is made anew for the whole: one that fails stays the kernel's to drop.
    if (common::internet_sum(p.first(20)) != 0xFFFF) return false;
    d.ip_length = 20;
    d.v6 = false;
    sum.add_ipv4_pseudo_header({p[12], p[13], p[14], p[15]}, {p[16], p[17], p[18], p[19]}, kUdp,
                               static_cast<std::uint16_t>(p.size() - 20));
  } else if (p.size() >= 48 && p[0] >> 4 == 6) {
    if (p[6] != kUdp || be16(&p[4]) + 40u != p.size()) return false;
    d.ip_length = 40;
    d.v6 = true;
    std::array<std::uint8_t, 16> src, dst;
    std::copy_n(p.begin() + 8, 16, src.begin());
    std::copy_n(p.begin() + 24, 16, dst.begin());
    sum.add_ipv6_pseudo_header(src, dst, kUdp, static_cast<std::uint32_t>(p.size() - 40));
  } else {
    return false;
  }
  const std::uint8_t* udp = p.data() + d.ip_length;
  if (be16(udp + 4) != p.size() - d.ip_length) return false;
  d.payload = p.size() - d.ip_length - 8;
  if (!d.v6 && be16(udp + 6) == 0) return true;
  sum.add(p.subspan(d.ip_length));
  return sum.sum() == 0xFFFF;
}

// Whether `b` may follow `a` in one UDP large segment: the same IP header but for the length and
// identification (and the IPv4 header checksum that covers them), the same ports.
bool same_udp_flow(std::span<const std::uint8_t> a, const Datagram& da, std::span<const std::uint8_t> b,
                   const Datagram& db) {
  if (da.v6 != db.v6) return false;
  const auto equal = [&](std::size_t from, std::size_t to) {
    return std::equal(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(to),
                      b.begin() + static_cast<std::ptrdiff_t>(from));
  };
  if (da.v6 ? !equal(0, 4) || !equal(6, 40) : !equal(0, 2) || !equal(6, 10) || !equal(12, 20)) return false;
  return equal(da.ip_length, da.ip_length + 4);
}

}  // namespace

Run plan_udp(std::span<const std::span<const std::uint8_t>> packets, std::size_t max_length, std::size_t max_count) {
  Run run;
  if (packets.size() < 2) return run;
  Datagram first;
  if (!parse_udp(packets[0], first) || first.payload == 0) return run;
  std::size_t length = packets[0].size();
  std::size_t count = 1;
  // A datagram shorter than the first ends the run after it.
  for (std::size_t last_payload = first.payload;
       count < packets.size() && count < max_count && last_payload == first.payload; ++count) {
    Datagram d;
    if (!parse_udp(packets[count], d) || d.payload == 0 || d.payload > first.payload) break;
    if (length + d.payload > max_length || !same_udp_flow(packets[0], first, packets[count], d)) break;
    length += d.payload;
    last_payload = d.payload;
  }
  if (count == 1) return run;

  run.count = count;
  run.header_bytes = first.ip_length + 8;
  run.lead_length = run.header_bytes;
  std::copy_n(packets[0].begin(), run.lead_length, run.lead.begin());
  std::uint8_t* ip = run.lead.data();
  std::uint8_t* udp = ip + first.ip_length;
  put_be16(udp + 4, static_cast<std::uint16_t>(length - first.ip_length));
  // As for TCP: the field holds the pseudo-header's sum over the whole, which the kernel adjusts
  // for each datagram it cuts and completes.
  put_be16(udp + 6, lead_for_length(ip, first.v6, length, kUdp));
  run.header.flags = Header::kNeedsChecksum;
  run.header.gso_type = Header::kGsoUdpL4;
  run.header.header_length = static_cast<std::uint16_t>(run.lead_length);
  run.header.segment_size = static_cast<std::uint16_t>(first.payload);
  run.header.checksum_start = static_cast<std::uint16_t>(first.ip_length);
  run.header.checksum_offset = 6;
  return run;
}

}  // namespace platform::tun::offload
