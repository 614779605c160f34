/*
 * Feeds hand-built packets to inspect() and checks how each is classified or rejected. A valid
 * packet starts each case, and one change to it picks out one check, so the expected text shows
 * how far the packet got: the IP header, the plausibility of the TCP header, or the full parse of
 * an initial SYN. Further tests cover the flag that vouches for a TCP checksum, the connection key
 * of a segment, and the rate limit that log_rejection() applies to each message text.
 */
#include "ipstack_bridge/tcp/packet_input/inspection.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "ipstack_bridge/tcp/packets.h"
#include "support/log_clock.h"

namespace ipstack_bridge::tcp::packet_input {
namespace packet_input_inspection_test {
namespace wire = ipstack::wire;
using namespace ipstack_bridge_test::packets;

// "Icmp", "Segment", "InitialSyn", or the rejection with its payload length.
std::string outcome(const std::vector<std::uint8_t>& p) {
  // A rejection carries the length of the TCP part, which is printed for the TCP and SYN kinds so
  // that the tables below check it too. For an invalid IP packet only the kind is shown.
  auto seen = inspect(p);
  if (!seen) {
    switch (seen.error().kind) {
      case Rejection::Kind::InvalidIp: return "invalid IP";
      case Rejection::Kind::InvalidTcp: return "invalid TCP " + std::to_string(seen.error().payload_length);
      case Rejection::Kind::InvalidSyn: return "invalid SYN " + std::to_string(seen.error().payload_length);
    }
  }
  switch (seen->kind) {
    case PacketKind::Icmp: return "Icmp";
    case PacketKind::Segment: return "Segment";
    case PacketKind::InitialSyn: return "InitialSyn";
  }
  return "?";
}

TEST(PacketInputInspection, HeadersAreCheckedForPlausibilityAndInitialSynsInFull) {
  // The default packet has 44 octets: 20 of IPv4 header, 20 of TCP header and the 4-octet MSS
  // option. The many "24" results below are 44 - 20.
  auto good = v4_packet({});
  // Each change works on a copy, so cases can't affect one another. Checksums are not recomputed
  // after a change. The ICMP case thus keeps a stale IP checksum and still passes, while the
  // fragment case rewrites it so that fragmentation is its only fault.
  auto with = [&](auto change) {
    auto p = good;
    change(p);
    return p;
  };
  // The data offset is the high half of TCP octet 12 and counts 4-octet words. 4 claims a 16-octet
  // header, under the minimum of 20; 15 claims 60, more than the 40 octets that case has.
  auto set_offset = [](std::vector<std::uint8_t>& p, int words) { p[20 + 12] = static_cast<std::uint8_t>(words << 4); };
  const V6 v6_peer{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const V6 v6_target{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  // A length field is checked against the octets present: 45 claimed of 44 fails, while 44 claimed
  // of 47 passes and the surplus is ignored. A wrong IP checksum gives an invalid SYN, not an
  // invalid IP packet, because it is verified only in the full parse.
  const struct {
    std::string name;
    std::vector<std::uint8_t> packet;
    std::string outcome;
  } cases[] = {
      {"a valid SYN", good, "InitialSyn"},
      {"a valid IPv6 SYN", v6_packet({}, v6_peer, v6_target), "InitialSyn"},
      {"empty", {}, "invalid IP"},
      {"version 5", with([](auto& p) { p[0] = 0x55; }), "invalid IP"},
      {"19 octets of IPv4", std::vector<std::uint8_t>(good.begin(), good.begin() + 19), "invalid IP"},
      {"total length past the octets", with([](auto& p) { p[3] += 1; }), "invalid IP"},
      {"IPv6 payload past the octets", with([&](auto& p) { p = v6_packet({}, v6_peer, v6_target); p[5] += 1; }), "invalid IP"},
      {"octets after the total length", with([](auto& p) { p.insert(p.end(), {1, 2, 3}); }), "InitialSyn"},
      {"ICMP, however short", with([](auto& p) { p[9] = 1; p.resize(20); p[2] = 0, p[3] = 20; }), "Icmp"},
      {"a 19-octet segment", with([](auto& p) { p.resize(39); p[2] = 0, p[3] = 39; }), "invalid TCP 19"},
      {"data offset 4", with([&](auto& p) { set_offset(p, 4); }), "invalid TCP 24"},
      {"data offset 15 in 40 octets",
       with([&](auto& p) { p = v4_packet({.options = std::vector<std::uint8_t>(20, 1)}); set_offset(p, 15); }),
       "invalid TCP 40"},
      {"wrong TCP checksum", with([](auto& p) { p[20 + 16] ^= 1; }), "invalid SYN 24"},
      {"wrong IP checksum", with([](auto& p) { p[10] ^= 1; }), "invalid SYN 24"},
      {"a fragment", with([](auto& p) { p[6] = 0x20; common::write_ipv4_header_checksum(std::span(p).first(20)); }), "invalid SYN 24"},
      {"destination port 0", v4_packet({.dport = 0}), "invalid SYN 24"},
      {"source port 0", v4_packet({.sport = 0}), "invalid SYN 24"},
      {"SYN and FIN", v4_packet({.flags = kSyn | kFin}), "invalid SYN 24"},
      {"SYN and RST", v4_packet({.flags = kSyn | kRst}), "invalid SYN 24"},
      {"MSS 0", v4_packet({.options = {2, 4, 0, 0}}), "invalid SYN 24"},
      {"an option cut short", v4_packet({.options = {1, 1, 1, 2}}), "invalid SYN 24"},
      {"from 255.255.255.255", v4_packet({}, {255, 255, 255, 255}), "invalid SYN 24"},
      {"to a multicast address", v4_packet({}, kPeer, {224, 0, 0, 5}), "invalid SYN 24"},
      {"from 0.0.0.0", v4_packet({}, {0, 0, 0, 0}), "InitialSyn"},
      {"window scale 15 is clamped", v4_packet({.options = {3, 3, 15, 1}}), "InitialSyn"},
      // Only initial SYNs are parsed in full: the rest is the interface's to answer.
      {"SYN+ACK with a wrong checksum", with([&](auto& p) { p = v4_packet({.flags = kSyn | kAck}); p[20 + 16] ^= 1; }), "Segment"},
      {"RST", v4_packet({.flags = kRst, .options = {}}), "Segment"},
      {"plain ACK to port 0", v4_packet({.dport = 0, .flags = kAck, .options = {}}), "Segment"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.packet), c.outcome) << c.name;
}

// A SYN whose TCP checksum the device vouched for (a large-segment TUN leaves the kernel's partial
// sum in place) passes without it; the mark vouches for that checksum alone.
TEST(PacketInputInspection, AVouchedSynSkipsOnlyItsTcpChecksum) {
  // The xor with a nonzero value guarantees that the stored checksum differs from the right one,
  // so the unvouched case must fail.
  auto partial = v4_packet({});
  partial[20 + 16] ^= 0x5A;  // whatever the field holds
  auto bad_ip = partial;
  bad_ip[10] ^= 1;
  // The packet is built with port 0 before its checksum is spoiled. Vouching excuses the checksum,
  // which leaves the port as the sole reason for refusal.
  auto port_zero = v4_packet({.dport = 0});
  port_zero[20 + 16] ^= 0x5A;
  const struct {
    const char* name;
    std::vector<std::uint8_t> packet;
    bool vouched;
    bool admitted;
  } cases[] = {
      {"unvouched", partial, false, false},
      {"vouched", partial, true, true},
      {"vouched, a wrong IP checksum", bad_ip, true, false},
      {"vouched, destination port 0", port_zero, true, false},
  };
  for (const auto& c : cases) {
    auto seen = inspect(c.packet, c.vouched);
    // Testing seen first keeps kind from being read on a rejection. Admission here means
    // classification as an initial SYN, not just any success.
    EXPECT_EQ(seen && seen->kind == PacketKind::InitialSyn, c.admitted) << c.name;
  }
}

TEST(PacketInputInspection, ASegmentCarriesItsConnectionKey) {
  // A plain ACK without options is enough: the key comes from the addresses and ports, with the
  // sender as the first endpoint and the destination as the second.
  auto seen = inspect(v4_packet({.sport = 5000, .dport = 80, .flags = kAck, .options = {}}));
  ASSERT_TRUE(seen && seen->key);
  EXPECT_EQ(*seen->key, (TcpConnectionKey{{wire::Ipv4Address{kPeer}, 5000}, {wire::Ipv4Address{kTarget}, 80}}));
}

TEST(PacketInputInspection, AStormOfBadSynsLogsAFewLines) {
  // The limits are the process's: a clock of the test's own keeps an earlier repeat's second (and
  // its spent budget) out of this one.
  support::LogClock log_clock;
  // Trace level lets every record of the bridge through, so that only the rate limit can hold
  // lines back.
  common::log::install(*common::log::Filter::parse("ipstack_bridge=trace"), {});
  auto capture = std::make_shared<common::log::CaptureSink>();
  common::log::add_sink(capture);
  auto bad = v4_packet({.dport = 0});
  auto seen = inspect(bad);
  ASSERT_FALSE(seen);
  // The same rejection is logged each time, so all 10,000 calls draw on the budget of one message
  // text.
  for (int i = 0; i < 10'000; ++i) log_rejection(seen.error());
  // These two come after the SYN budget is spent. That they still appear shows that each text has
  // a budget of its own.
  log_rejection(Rejection{Rejection::Kind::InvalidTcp, 19});
  log_rejection(Rejection{Rejection::Kind::InvalidIp, 0});
  // The sink is detached before its records are read, so nothing logged later can reach it.
  common::log::remove_sink(capture);
  const auto records = capture->records();
  // Ten in the second of the SYN's text, one of each other (eleven of the SYN's should the second
  // turn during the storm).
  ASSERT_GE(records.size(), 12u);
  EXPECT_LE(records.size(), 13u);
  EXPECT_EQ(records[0].message, "invalid initial TCP SYN");
  ASSERT_NE(records[0].field("payload_length"), nullptr);
  EXPECT_EQ(*records[0].field("payload_length"), "24");
  // The lower bound asserted above keeps this index in range. The last two records follow the
  // order of the last two calls, whether the storm left ten lines or eleven.
  const auto& tcp = records[records.size() - 2];
  EXPECT_EQ(tcp.message, "invalid TCP packet");
  ASSERT_TRUE(tcp.field("error") && tcp.field("payload_length"));
  EXPECT_EQ(*tcp.field("error"), "wire::Error");
  EXPECT_EQ(*tcp.field("payload_length"), "19");
  EXPECT_EQ(records.back().message, "invalid TCP IP packet: Error");
}

}  // namespace packet_input_inspection_test
}  // namespace ipstack_bridge::tcp::packet_input
