#include "platform/tun_offload.h"

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/internet_checksum.h"

namespace platform_tun_offload_test {
using platform::tun::offload::finish_input;
using platform::tun::offload::Header;
using platform::tun::offload::Input;
using platform::tun::offload::plan;
using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& p, std::size_t at, std::uint32_t v) {
  put16(p, at, static_cast<std::uint16_t>(v >> 16));
  put16(p, at + 2, static_cast<std::uint16_t>(v));
}
std::uint32_t get32(const Bytes& p, std::size_t at) {
  return std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 | std::uint32_t{p[at + 2]} << 8 | p[at + 3];
}

// The TCP checksum of a whole segment, computed from scratch.
std::uint16_t tcp_checksum(const Bytes& p) {
  common::ChecksumAccumulator acc;
  const std::size_t ip = p[0] >> 4 == 4 ? 20 : 40;
  if (ip == 20) {
    std::array<std::uint8_t, 4> s, d;
    std::memcpy(s.data(), &p[12], 4);
    std::memcpy(d.data(), &p[16], 4);
    acc.add_ipv4_pseudo_header(s, d, 6, static_cast<std::uint16_t>(p.size() - ip));
  } else {
    std::array<std::uint8_t, 16> s, d;
    std::memcpy(s.data(), &p[8], 16);
    std::memcpy(d.data(), &p[24], 16);
    acc.add_ipv6_pseudo_header(s, d, 6, static_cast<std::uint32_t>(p.size() - ip));
  }
  Bytes copy = p;
  copy[ip + 16] = copy[ip + 17] = 0;
  acc.add(std::span(copy).subspan(ip));
  return acc.checksum();
}

// A TCP segment from 10.0.0.7:80 (or 2001:db8::7) to the device, with a timestamp option.
Bytes segment(std::uint32_t seq, std::size_t payload, std::uint8_t flags = 0x10, bool v6 = false) {
  const std::size_t ip = v6 ? 40 : 20, tcp = 32;
  Bytes p(ip + tcp + payload);
  if (v6) {
    p[0] = 0x60;
    put16(p, 4, static_cast<std::uint16_t>(tcp + payload));
    p[6] = 6;
    p[7] = 64;
    p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 7;
    p[24] = 0xfd, p[39] = 2;
  } else {
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint16_t>(p.size()));
    put16(p, 4, static_cast<std::uint16_t>(seq));  // an identification that differs per segment
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    p[12] = 10, p[15] = 7, p[16] = 10, p[19] = 2;
    common::write_ipv4_header_checksum(std::span(p).first(20));
  }
  put16(p, ip, 80);
  put16(p, ip + 2, 40'000);
  put32(p, ip + 4, seq);
  put32(p, ip + 8, 0x01020304);
  p[ip + 12] = (tcp / 4) << 4;
  p[ip + 13] = flags;
  put16(p, ip + 14, 5'000);
  p[ip + 20] = 1, p[ip + 21] = 1, p[ip + 22] = 8, p[ip + 23] = 10;  // NOP NOP timestamps
  put32(p, ip + 24, 777);
  for (std::size_t i = 0; i < payload; ++i) p[ip + tcp + i] = static_cast<std::uint8_t>(seq + i);
  put16(p, ip + 16, tcp_checksum(p));
  return p;
}

std::vector<std::span<const std::uint8_t>> views(const std::vector<Bytes>& packets) {
  return {packets.begin(), packets.end()};
}

// Cuts a large segment up as the kernel does: each piece with the lead's headers, its own
// sequence number and length, PSH and FIN only on the last, its checksums computed whole.
std::vector<Bytes> cut(const Bytes& large, const Header& h) {
  const std::size_t ip = large[0] >> 4 == 4 ? 20 : 40;
  std::vector<Bytes> pieces;
  const std::uint32_t seq0 = get32(large, ip + 4);
  for (std::size_t at = h.header_length; at < large.size(); at += h.segment_size) {
    const std::size_t n = std::min<std::size_t>(h.segment_size, large.size() - at);
    Bytes p(large.begin(), large.begin() + h.header_length);
    p.insert(p.end(), large.begin() + static_cast<std::ptrdiff_t>(at), large.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (ip == 20) {
      put16(p, 2, static_cast<std::uint16_t>(p.size()));
    } else {
      put16(p, 4, static_cast<std::uint16_t>(p.size() - 40));
    }
    put32(p, ip + 4, seq0 + static_cast<std::uint32_t>(at - h.header_length));
    if (at + n < large.size()) p[ip + 13] &= static_cast<std::uint8_t>(~0x09);
    put16(p, ip + 16, tcp_checksum(p));
    pieces.push_back(std::move(p));
  }
  return pieces;
}

// The large segment of a run: its lead, then each packet's payload; its checksum completed as
// the receiving side completes a partial one.
Bytes join(const std::vector<Bytes>& packets, const platform::tun::offload::Run& run) {
  Bytes large(run.lead.begin(), run.lead.begin() + static_cast<std::ptrdiff_t>(run.lead_length));
  for (std::size_t k = 0; k < run.count; ++k) {
    large.insert(large.end(), packets[k].begin() + static_cast<std::ptrdiff_t>(run.header_bytes), packets[k].end());
  }
  return large;
}

// Consecutive segments of one flow become one large segment that, completed and cut up again,
// gives back each segment (but the IPv4 identification), over both IP versions.
TEST(TunOffload, ARunOfOneFlowBecomesALargeSegmentThatCutsBackIntoItsSegments) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const std::uint32_t seq = 0xFFFF'F000;  // the run wraps the sequence space
    std::vector<Bytes> packets = {segment(seq, 1000, 0x10, v6), segment(seq + 1000, 1000, 0x10, v6),
                                  segment(seq + 2000, 1000, 0x10, v6), segment(seq + 3000, 300, 0x18, v6),
                                  segment(seq + 3300, 1000, 0x10, v6)};
    const auto run = plan(views(packets));
    ASSERT_EQ(run.count, 4u) << "a PSH segment ends the run";
    EXPECT_EQ(run.header.gso_type, v6 ? Header::kGsoTcpV6 : Header::kGsoTcpV4);
    EXPECT_EQ(run.header.segment_size, 1000);
    EXPECT_EQ(run.header.flags, Header::kNeedsChecksum);
    EXPECT_EQ(run.header.checksum_start, v6 ? 40 : 20);
    EXPECT_EQ(run.header.checksum_offset, 16);
    EXPECT_EQ(run.header.header_length, run.lead_length);
    Bytes large = join(packets, run);
    if (!v6) {
      EXPECT_EQ(large.size(), static_cast<std::size_t>(large[2] << 8 | large[3]));
      EXPECT_EQ(common::internet_sum(std::span(large).first(20)), 0xFFFF) << "the IPv4 header checksum";
    }
    // The lead carries the pseudo-header's sum: completing it gives the large segment's checksum.
    ASSERT_EQ(finish_input(run.header, large), Input::TcpChecksumCompleted);
    const std::size_t ip = v6 ? 40 : 20;
    EXPECT_EQ(static_cast<std::uint16_t>(large[ip + 16] << 8 | large[ip + 17]), tcp_checksum(large));
    const auto pieces = cut(large, run.header);
    ASSERT_EQ(pieces.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
      Bytes expected = packets[k];
      if (!v6) {
        std::copy_n(pieces[k].begin() + 4, 2, expected.begin() + 4);
        common::write_ipv4_header_checksum(std::span(expected).first(20));
        Bytes piece = pieces[k];
        common::write_ipv4_header_checksum(std::span(piece).first(20));
        EXPECT_EQ(piece, expected) << "segment " << k;
      } else {
        EXPECT_EQ(pieces[k], expected) << "segment " << k;
      }
    }
  }
}

// What a run may not take: the third segment of each row differs from the first two in one
// thing, so the run ends after two (or, where the difference is in the first, at once).
TEST(TunOffload, ARunEndsAtTheFirstSegmentThatWouldNotCutBackTheSame) {
  struct Row {
    std::string name;
    std::function<void(std::vector<Bytes>&)> change;
    std::size_t count;
  };
  const auto tcp_byte = [](std::size_t at, std::uint8_t v) {
    return [=](std::vector<Bytes>& p) { p[2][20 + at] = v; };
  };
  const std::vector<Row> rows = {
      {"nothing differs", [](std::vector<Bytes>&) {}, 3},
      {"a gap in the sequence", [](std::vector<Bytes>& p) { p[2] = segment(2 * 1000 + 1 + 100, 1000); }, 2},
      {"another port", tcp_byte(1, 81), 2},
      {"another ACK number", tcp_byte(11, 5), 2},
      {"another window", tcp_byte(15, 1), 2},
      {"another timestamp", tcp_byte(31, 1), 2},
      {"a SYN", tcp_byte(13, 0x12), 2},
      {"a RST", tcp_byte(13, 0x14), 2},
      {"ECE", tcp_byte(13, 0x50), 2},
      {"a larger payload", [](std::vector<Bytes>& p) { p[2] = segment(100 + 2000, 1001); }, 2},
      {"no payload", [](std::vector<Bytes>& p) { p[2] = segment(100 + 2000, 0); }, 2},
      {"another TTL", [](std::vector<Bytes>& p) { p[2][8] = 63; }, 2},
      {"another destination", [](std::vector<Bytes>& p) { p[2][19] = 3; }, 2},
      {"a fragment", [](std::vector<Bytes>& p) { p[2][6] = 0x20; }, 2},
      {"IPv6 after IPv4", [](std::vector<Bytes>& p) { p[2] = segment(100 + 2000, 1000, 0x10, true); }, 2},
      {"a length field that does not hold", [](std::vector<Bytes>& p) { p[2][3] ^= 1; }, 2},
      {"a shorter second segment", [](std::vector<Bytes>& p) { p[1] = segment(100 + 1000, 999); }, 2},
      {"PSH on the second", tcp_byte(13, 0x18), 2},
      {"FIN on the last may go", [](std::vector<Bytes>& p) { p[2][20 + 13] = 0x11; }, 3},
      {"PSH on the first", [](std::vector<Bytes>& p) { p[0][20 + 13] = 0x18; }, 1},
      {"a pure ACK first", [](std::vector<Bytes>& p) { p[0] = segment(100, 0); }, 1},
      {"IPv4 options", [](std::vector<Bytes>& p) { p[0][0] = 0x46; }, 1},
      {"not TCP", [](std::vector<Bytes>& p) { p[0][9] = 17; }, 1},
      {"cut short", [](std::vector<Bytes>& p) { p[0].resize(30); }, 1},
  };
  for (const auto& row : rows) {
    std::vector<Bytes> packets = {segment(100, 1000), segment(1100, 1000), segment(2100, 1000)};
    row.change(packets);
    // The "PSH on the second" row changes the second, not the third.
    if (row.name == "PSH on the second") {
      packets = {segment(100, 1000), segment(1100, 1000, 0x18), segment(2100, 1000)};
    }
    EXPECT_EQ(plan(views(packets)).count, row.count) << row.name;
  }
  // The limits: no run beyond the largest IP packet, nor beyond the count asked.
  std::vector<Bytes> many;
  for (std::uint32_t k = 0; k < 80; ++k) many.push_back(segment(k * 1400, 1400));
  const auto run = plan(views(many));
  EXPECT_EQ(run.count, (65'535u - 52u) / 1400u);
  EXPECT_LE(join(many, run).size(), 65'535u);
  EXPECT_EQ(plan(views(many), 65'535, 5).count, 5u);
  EXPECT_EQ(plan({}).count, 1u);
}

// A header that does not fit its packet is refused before anything is read from the packet; a
// partial checksum is completed.
TEST(TunOffload, AReadHeaderIsCheckedAgainstItsPacketAndAPartialChecksumCompleted) {
  const Bytes v4 = segment(100, 3000), v6 = segment(100, 3000, 0x10, true);
  const auto large = [](std::uint8_t type, std::uint16_t size) {
    Header h;
    h.flags = Header::kNeedsChecksum;
    h.gso_type = type;
    h.segment_size = size;
    h.header_length = 52;
    h.checksum_start = 20;
    h.checksum_offset = 16;
    return h;
  };
  struct Row {
    const char* name;
    Header header;
    const Bytes* packet;
    bool accepted;
  };
  Header rsc = large(Header::kGsoTcpV4, 1448);
  rsc.flags |= 4;
  Header beyond = large(Header::kGsoTcpV4, 1448);
  beyond.checksum_start = static_cast<std::uint16_t>(v4.size());
  Header field_cut = large(Header::kGsoTcpV4, 1448);
  field_cut.checksum_offset = static_cast<std::uint16_t>(v4.size() - 20 - 1);
  Header long_headers = large(Header::kGsoTcpV4, 1448);
  long_headers.header_length = static_cast<std::uint16_t>(v4.size() + 1);
  Header v6_header = large(Header::kGsoTcpV6, 1428);
  v6_header.checksum_start = 40;
  const std::vector<Row> rows = {
      {"a large IPv4 segment", large(Header::kGsoTcpV4, 1448), &v4, true},
      {"a large IPv6 segment", v6_header, &v6, true},
      {"an unknown flag", rsc, &v4, false},
      {"UDP segments", large(3, 1448), &v4, false},
      {"ECN", large(0x81, 1448), &v4, false},
      {"an IPv4 type on IPv6", large(Header::kGsoTcpV4, 1448), &v6, false},
      {"an IPv6 type on IPv4", large(Header::kGsoTcpV6, 1448), &v4, false},
      {"a segment size of zero", large(Header::kGsoTcpV4, 0), &v4, false},
      {"a checksum start beyond the packet", beyond, &v4, false},
      {"a checksum field cut off", field_cut, &v4, false},
      {"headers longer than the packet", long_headers, &v4, false},
  };
  for (const auto& row : rows) {
    Bytes packet = *row.packet;
    const std::size_t field = std::size_t{row.header.checksum_start} + 16;
    if (row.accepted) packet[field] = packet[field + 1] = 0xEE;  // the sum is to be written whole
    const Bytes before = packet;
    EXPECT_EQ(finish_input(row.header, packet) != Input::Refused, row.accepted) << row.name;
    if (row.accepted) {
      // The field held garbage rather than the pseudo-header's sum, so the completed value is
      // not the right checksum; what matters is that the sum was written over the rest.
      EXPECT_NE(packet, before) << row.name;
    } else {
      EXPECT_EQ(packet, before) << row.name << ": a refused packet is not touched";
    }
  }
  // A kernel's partial checksum: the pseudo-header's sum in the field, the rest summed on top.
  Bytes partial = v4;
  common::ChecksumAccumulator pseudo;
  pseudo.add_ipv4_pseudo_header({10, 0, 0, 7}, {10, 0, 0, 2}, 6, static_cast<std::uint16_t>(v4.size() - 20));
  put16(partial, 36, pseudo.sum());
  ASSERT_EQ(finish_input(large(Header::kGsoTcpV4, 1448), partial), Input::TcpChecksumCompleted);
  EXPECT_EQ(partial, v4);
  // Without a partial checksum nothing changes: a bad checksum stays for the stack to refuse.
  Bytes bad = v4;
  bad[36] ^= 0x55;
  const Bytes bad_before = bad;
  ASSERT_EQ(finish_input(Header{}, bad), Input::Plain);
  EXPECT_EQ(bad, bad_before);
}

// Only a partial checksum that is the segment's own TCP checksum, summed from the TCP header to the
// packet's end, vouches for it; one anywhere else is completed as asked but leaves the segment's
// checksums to the receiver's check, as does a packet whose header asks for nothing.
TEST(TunOffload, OnlyTheSegmentsOwnTcpChecksumCompletedOverItAllIsVouchedFor) {
  const auto partial = [](std::uint16_t start, std::uint16_t offset) {
    Header h;
    h.flags = Header::kNeedsChecksum;
    h.checksum_start = start;
    h.checksum_offset = offset;
    return h;
  };
  Header valid_only;
  valid_only.flags = Header::kDataValid;
  struct Row {
    const char* name;
    Header header;
    std::function<void(Bytes&)> change;
    bool v6;
    Input expected;
  };
  const auto none = [](Bytes&) {};
  const std::vector<Row> rows = {
      {"IPv4 TCP checksum", partial(20, 16), none, false, Input::TcpChecksumCompleted},
      {"IPv6 TCP checksum", partial(40, 16), none, true, Input::TcpChecksumCompleted},
      {"no partial checksum", Header{}, none, false, Input::Plain},
      {"the kernel's data-valid flag alone", valid_only, none, false, Input::Plain},
      {"another field of the TCP header", partial(20, 6), none, false, Input::Plain},
      {"a sum from inside the TCP header", partial(24, 12), none, false, Input::Plain},
      {"the IPv4 header checksum", partial(0, 10), none, false, Input::Plain},
      {"an IPv6 start short of TCP", partial(20, 16), none, true, Input::Plain},
      {"a UDP datagram's checksum", partial(20, 6), [](Bytes& p) { p[9] = 17; }, false, Input::Plain},
      {"UDP at the TCP field's place", partial(20, 16), [](Bytes& p) { p[9] = 17; }, false, Input::Plain},
      {"IPv4 options before TCP", partial(24, 16), [](Bytes& p) { p[0] = 0x46; }, false, Input::Plain},
      {"an IPv4 fragment", partial(20, 16), [](Bytes& p) { p[6] = 0x20; }, false, Input::Plain},
      {"IPv6 extension header first", partial(40, 16), [](Bytes& p) { p[6] = 0; }, true, Input::Plain},
      {"bytes beyond the IPv4 length", partial(20, 16), [](Bytes& p) { p.resize(p.size() + 4); }, false, Input::Plain},
      {"bytes beyond the IPv6 length", partial(40, 16), [](Bytes& p) { p.resize(p.size() + 4); }, true, Input::Plain},
  };
  for (const auto& row : rows) {
    Bytes packet = segment(100, 1000, 0x10, row.v6);
    row.change(packet);
    Bytes left = packet;
    EXPECT_EQ(finish_input(row.header, packet), row.expected) << row.name;
    // Asked to leave the TCP checksum partial: exactly the vouched rows are left unsummed, every
    // other partial checksum is completed as before.
    const Bytes before = left;
    const bool vouched = row.expected == Input::TcpChecksumCompleted;
    EXPECT_EQ(finish_input(row.header, left, true), vouched ? Input::TcpChecksumLeftPartial : row.expected) << row.name;
    EXPECT_EQ(left, vouched ? before : packet) << row.name;
  }
}

// A segment whose checksum field holds only its pseudo-header's sum (how a stack leaves it for the
// device), of the whole segment `p`.
Bytes left_partial(Bytes p) {
  common::ChecksumAccumulator pseudo;
  const std::size_t ip = p[0] >> 4 == 4 ? (p[0] & 0x0F) * 4u : 40;
  if (p[0] >> 4 == 4) {
    std::array<std::uint8_t, 4> s, d;
    std::memcpy(s.data(), &p[12], 4);
    std::memcpy(d.data(), &p[16], 4);
    pseudo.add_ipv4_pseudo_header(s, d, 6, static_cast<std::uint16_t>(p.size() - ip));
  } else {
    std::array<std::uint8_t, 16> s, d;
    std::memcpy(s.data(), &p[8], 16);
    std::memcpy(d.data(), &p[24], 16);
    pseudo.add_ipv6_pseudo_header(s, d, 6, static_cast<std::uint32_t>(p.size() - ip));
  }
  put16(p, ip + 16, pseudo.sum());
  return p;
}

// A TCP segment left partial goes to an offloading device with the header that has the kernel
// complete it (completed by the kernel's rule, it is the whole segment again) and to a plain one
// with its headers completed here (with its own payload, the whole segment again), over both IP
// versions, odd and empty payloads; a packet that is no whole TCP segment gets neither.
TEST(TunOffload, ASegmentLeftPartialIsCompletedToTheWholeSegmentEitherWay) {
  using platform::tun::offload::complete_partial_checksum;
  using platform::tun::offload::partial_checksum_header;
  struct Row {
    const char* name;
    Bytes whole;
  };
  const std::vector<Row> rows = {
      {"IPv4 with payload", segment(7, 1000)},
      {"IPv4 odd payload", segment(7, 1001, 0x18)},
      {"IPv4 pure ACK", segment(7, 0)},
      {"IPv6 with payload", segment(7, 1000, 0x10, true)},
      {"IPv6 odd pure FIN", segment(7, 1, 0x11, true)},
  };
  for (const auto& row : rows) {
    const Bytes partial = left_partial(row.whole);
    ASSERT_NE(partial, row.whole) << row.name;
    const std::size_t ip = row.whole[0] >> 4 == 4 ? 20 : 40;
    const auto header = partial_checksum_header(partial);
    ASSERT_TRUE(header) << row.name;
    EXPECT_EQ(header->flags, Header::kNeedsChecksum);
    EXPECT_EQ(header->gso_type, Header::kGsoNone);
    EXPECT_EQ(header->checksum_start, ip);
    EXPECT_EQ(header->checksum_offset, 16);
    Bytes by_kernel_rule = partial;
    EXPECT_EQ(finish_input(*header, by_kernel_rule), Input::TcpChecksumCompleted) << row.name;
    EXPECT_EQ(by_kernel_rule, row.whole) << row.name;

    std::array<std::uint8_t, 120> lead{};
    const std::size_t headers = complete_partial_checksum(partial, lead);
    ASSERT_EQ(headers, ip + 32) << row.name;
    Bytes here(lead.begin(), lead.begin() + static_cast<std::ptrdiff_t>(headers));
    here.insert(here.end(), partial.begin() + static_cast<std::ptrdiff_t>(headers), partial.end());
    EXPECT_EQ(here, row.whole) << row.name;
  }

  struct Refused {
    const char* name;
    bool v6;
    std::function<void(Bytes&)> change;
  };
  const std::vector<Refused> refused = {
      {"UDP", false, [](Bytes& p) { p[9] = 17; }},
      {"IPv4 options", false, [](Bytes& p) { p[0] = 0x46; }},
      {"an IPv4 fragment", false, [](Bytes& p) { p[6] = 0x20; }},
      {"bytes beyond the IPv4 length", false, [](Bytes& p) { p.resize(p.size() + 2); }},
      {"cut short of its length", false, [](Bytes& p) { p.resize(p.size() - 1); }},
      {"a TCP header beyond the packet", false, [](Bytes& p) { p[20 + 12] = 0xF0; }},
      {"a TCP header under 20 bytes", false, [](Bytes& p) { p[20 + 12] = 0x40; }},
      {"IPv6 extension header first", true, [](Bytes& p) { p[6] = 0; }},
      {"IPv6 cut short of its length", true, [](Bytes& p) { p.resize(p.size() - 1); }},
      {"no IP version", false, [](Bytes& p) { p[0] = 0x25; }},
      {"empty", false, [](Bytes& p) { p.clear(); }},
  };
  for (const auto& row : refused) {
    Bytes packet = left_partial(segment(7, 8, 0x10, row.v6));
    row.change(packet);
    std::array<std::uint8_t, 120> lead{};
    EXPECT_FALSE(partial_checksum_header(packet)) << row.name;
    EXPECT_EQ(complete_partial_checksum(packet, lead), 0u) << row.name;
  }
}


namespace udp_runs {
using platform::tun::offload::plan_udp;

// The UDP checksum of a whole IPv4 (no options) or IPv6 datagram, computed from scratch over it
// with its own field taken as zero.
std::uint16_t udp_checksum(const Bytes& p) {
  const bool v6 = p[0] >> 4 == 6;
  const std::size_t ip = v6 ? 40 : 20;
  common::ChecksumAccumulator acc;
  if (v6) {
    std::array<std::uint8_t, 16> s, d;
    std::memcpy(s.data(), &p[8], 16);
    std::memcpy(d.data(), &p[24], 16);
    acc.add_ipv6_pseudo_header(s, d, 17, static_cast<std::uint32_t>(p.size() - ip));
  } else {
    std::array<std::uint8_t, 4> s, d;
    std::memcpy(s.data(), &p[12], 4);
    std::memcpy(d.data(), &p[16], 4);
    acc.add_ipv4_pseudo_header(s, d, 17, static_cast<std::uint16_t>(p.size() - ip));
  }
  Bytes copy = p;
  copy[ip + 6] = copy[ip + 7] = 0;
  acc.add(std::span(copy).subspan(ip));
  const std::uint16_t sum = acc.checksum();
  return sum == 0 ? 0xFFFF : sum;
}

// The IPv4 header checksum and the UDP checksum made to hold again after a change.
void reseal(Bytes& p) {
  const std::size_t ip = p[0] >> 4 == 6 ? 40 : 20;
  if (ip == 20) common::write_ipv4_header_checksum(std::span(p).first(20));
  put16(p, ip + 6, udp_checksum(p));
}

// A datagram from 10.0.0.2:40000 (or fd00::2) to 10.77.0.1:9000 (or fd00::1), its payload bytes
// counting up from `seed`, its identification `id`.
Bytes datagram(std::size_t payload, std::uint8_t seed, bool v6 = false, std::uint16_t id = 0) {
  const std::size_t ip = v6 ? 40 : 20;
  Bytes p(ip + 8 + payload);
  if (v6) {
    p[0] = 0x60;
    put16(p, 4, static_cast<std::uint16_t>(8 + payload));
    p[6] = 17;
    p[7] = 64;
    p[8] = 0xfd, p[23] = 2, p[24] = 0xfd, p[39] = 1;
  } else {
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint16_t>(p.size()));
    put16(p, 4, id);
    p[8] = 64;
    p[9] = 17;
    p[12] = 10, p[15] = 2, p[16] = 10, p[17] = 77, p[19] = 1;
  }
  put16(p, ip, 40'000);
  put16(p, ip + 2, 9'000);
  put16(p, ip + 4, static_cast<std::uint16_t>(8 + payload));
  for (std::size_t i = 0; i < payload; ++i) p[ip + 8 + i] = static_cast<std::uint8_t>(seed + i);
  reseal(p);
  return p;
}

// Cuts a UDP large segment up as the kernel does: each datagram with the lead's headers, its own
// lengths and checksums (the IPv4 identification counting up from the lead's).
std::vector<Bytes> cut_udp(const Bytes& large, const Header& h) {
  const bool v6 = large[0] >> 4 == 6;
  const std::size_t ip = v6 ? 40 : 20;
  std::vector<Bytes> pieces;
  std::uint16_t id = static_cast<std::uint16_t>(large[4] << 8 | large[5]);
  for (std::size_t at = h.header_length; at < large.size(); at += h.segment_size) {
    const std::size_t n = std::min<std::size_t>(h.segment_size, large.size() - at);
    Bytes p(large.begin(), large.begin() + h.header_length);
    p.insert(p.end(), large.begin() + static_cast<std::ptrdiff_t>(at), large.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (v6) {
      put16(p, 4, static_cast<std::uint16_t>(p.size() - 40));
    } else {
      put16(p, 2, static_cast<std::uint16_t>(p.size()));
      put16(p, 4, id++);
    }
    put16(p, ip + 4, static_cast<std::uint16_t>(p.size() - ip));
    reseal(p);
    pieces.push_back(std::move(p));
  }
  return pieces;
}

// Consecutive datagrams of one flow, the last shorter, become one UDP large segment whose lead
// holds the pseudo-header's sum over the whole and which cuts back into those datagrams, over
// both IP versions.
TEST(TunOffload, ARunOfUdpDatagramsBecomesOneLargeSegmentThatCutsBackIntoThem) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    std::vector<Bytes> packets = {datagram(1200, 1, v6, 7), datagram(1200, 2, v6, 8), datagram(1200, 3, v6, 9),
                                  datagram(500, 4, v6, 10), datagram(1200, 5, v6, 11)};
    const auto run = plan_udp(views(packets));
    ASSERT_EQ(run.count, 4u) << "a shorter datagram ends the run after it";
    const std::size_t ip = v6 ? 40 : 20;
    EXPECT_EQ(run.header.gso_type, Header::kGsoUdpL4);
    EXPECT_EQ(run.header.flags, Header::kNeedsChecksum);
    EXPECT_EQ(run.header.segment_size, 1200);
    EXPECT_EQ(run.header.header_length, ip + 8);
    EXPECT_EQ(run.header.checksum_start, ip);
    EXPECT_EQ(run.header.checksum_offset, 6);
    EXPECT_EQ(run.header_bytes, ip + 8);
    const Bytes large = join(packets, run);
    ASSERT_EQ(large.size(), ip + 8 + 3 * 1200 + 500);
    if (!v6) {
      EXPECT_EQ(large.size(), static_cast<std::size_t>(large[2] << 8 | large[3]));
      EXPECT_EQ(common::internet_sum(std::span(large).first(20)), 0xFFFF) << "the IPv4 header checksum";
    } else {
      EXPECT_EQ(static_cast<std::size_t>(large[4] << 8 | large[5]) + 40, large.size());
    }
    EXPECT_EQ(static_cast<std::size_t>(large[ip + 4] << 8 | large[ip + 5]), large.size() - ip);
    // Completed as the kernel completes it, the field gives the whole's checksum.
    const std::uint16_t completed = static_cast<std::uint16_t>(~common::internet_sum(std::span(large).subspan(ip)));
    EXPECT_EQ(completed, udp_checksum(large));
    const auto pieces = cut_udp(large, run.header);
    ASSERT_EQ(pieces.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(pieces[k], packets[k]) << "datagram " << k;
  }
}

// What a UDP run may not take: the third datagram of each row differs from the first two in one
// thing, so the run ends after two (or, where the difference is in the first, it goes alone).
TEST(TunOffload, AUdpRunEndsAtTheFirstDatagramThatWouldNotCutBackTheSame) {
  struct Row {
    std::string name;
    std::function<void(std::vector<Bytes>&)> change;
    std::size_t count;
    bool v6 = false;
  };
  const auto third = [](std::size_t at, std::uint8_t v) {
    return [=](std::vector<Bytes>& p) {
      p[2][at] = v;
      reseal(p[2]);
    };
  };
  const std::vector<Row> rows = {
      {"nothing differs", [](std::vector<Bytes>&) {}, 3},
      {"another identification", third(5, 99), 3},
      {"no checksum on IPv4", [](std::vector<Bytes>& p) { p[2][26] = p[2][27] = 0; }, 3},
      {"another source port", third(21, 41), 2},
      {"another destination port", third(23, 41), 2},
      {"another destination", third(19, 2), 2},
      {"another source", third(15, 3), 2},
      {"another TTL", third(8, 63), 2},
      {"another traffic class", third(1, 0x04), 2},
      {"DF set", third(6, 0x40), 2},
      {"a fragment (more to come)", third(6, 0x20), 2},
      {"a fragment (an offset)", third(7, 0x10), 2},
      {"a larger payload", [](std::vector<Bytes>& p) { p[2] = datagram(1201, 3); }, 2},
      {"no payload", [](std::vector<Bytes>& p) { p[2] = datagram(0, 3); }, 2},
      {"a shorter second datagram", [](std::vector<Bytes>& p) { p[1] = datagram(700, 2); }, 2},
      {"a bad UDP checksum", [](std::vector<Bytes>& p) { p[2][40] ^= 1; }, 2},
      {"a bad IPv4 header checksum", [](std::vector<Bytes>& p) { p[2][10] ^= 1; }, 2},
      {"a UDP length that does not hold", third(25, 0), 2},
      {"trailing bytes after the datagram",
       [](std::vector<Bytes>& p) {
         p[2].push_back(0);
         put16(p[2], 2, static_cast<std::uint16_t>(p[2].size()));
         reseal(p[2]);
       },
       2},
      {"TCP", third(9, 6), 2},
      {"IPv6 after IPv4", [](std::vector<Bytes>& p) { p[2] = datagram(1000, 3, true); }, 2},
      {"IPv4 options first",
       [](std::vector<Bytes>& p) {
         Bytes& q = p[0];
         q.insert(q.begin() + 20, {1, 1, 1, 1});  // four NOP options
         q[0] = 0x46;
         put16(q, 2, static_cast<std::uint16_t>(q.size()));
         common::write_ipv4_header_checksum(std::span(q).first(24));
       },
       1},
      {"cut short", [](std::vector<Bytes>& p) { p[0].resize(26); }, 1},
      {"IPv6: nothing differs", [](std::vector<Bytes>&) {}, 3, true},
      {"IPv6: another flow label", third(3, 1), 2, true},
      {"IPv6: no checksum", [](std::vector<Bytes>& p) { p[2][46] = p[2][47] = 0; }, 2, true},
      {"IPv6: an extension header first",
       [](std::vector<Bytes>& p) {
         Bytes& q = p[0];
         q.insert(q.begin() + 40, {17, 0, 1, 4, 0, 0, 0, 0});  // hop-by-hop, PadN
         q[6] = 0;
         put16(q, 4, static_cast<std::uint16_t>(q.size() - 40));
       },
       1, true},
  };
  for (const auto& row : rows) {
    std::vector<Bytes> packets = {datagram(1000, 1, row.v6, 1), datagram(1000, 2, row.v6, 2),
                                  datagram(1000, 3, row.v6, 3)};
    row.change(packets);
    EXPECT_EQ(plan_udp(views(packets)).count, row.count) << row.name;
  }
  // The limits: no run beyond the largest IP packet, nor beyond the count asked; one alone.
  std::vector<Bytes> many;
  for (std::size_t k = 0; k < 80; ++k) many.push_back(datagram(1400, static_cast<std::uint8_t>(k)));
  const auto run = plan_udp(views(many));
  EXPECT_EQ(run.count, (65'535u - 28u) / 1400u);
  EXPECT_LE(join(many, run).size(), 65'535u);
  EXPECT_EQ(plan_udp(views(many), 65'535, 5).count, 5u);
  const auto all = views(many);
  EXPECT_EQ(plan_udp(std::span(all).first(1)).count, 1u);
  EXPECT_EQ(plan_udp({}).count, 1u);
}

}  // namespace udp_runs

}  // namespace platform_tun_offload_test
