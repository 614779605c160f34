#include "mesh_vpn/admission/inspection.h"

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>


namespace mesh_vpn::admission::inspection {
namespace admission_inspection_test {

using Bytes = std::vector<std::uint8_t>;
using FlowPorts = std::pair<std::uint16_t, std::uint16_t>;
using service::sender::flow_key;

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

void fix_checksum(Bytes& b) {
  const std::size_t header = static_cast<std::size_t>(b[0] & 0x0f) * 4;
  put16(b, 10, 0);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < header; i += 2) sum += static_cast<std::uint32_t>((b[i] << 8) | b[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  put16(b, 10, static_cast<std::uint16_t>(~sum));
}

struct V4 {
  std::array<std::uint8_t, 4> source{192, 168, 1, 20};
  std::array<std::uint8_t, 4> destination{192, 168, 1, 1};
  std::uint8_t protocol = 17;
  std::size_t payload = 8;  // UDP header with no data, by default
  std::uint16_t destination_port = 53;
  std::uint16_t fragment = 0;  // flags and offset word
  std::uint8_t ihl = 5;
};

// A well-formed IPv4 packet (UDP or TCP with a consistent transport header).
Bytes v4(const V4& p) {
  const std::size_t header = static_cast<std::size_t>(p.ihl) * 4;
  Bytes b(header + p.payload, 0);
  b[0] = static_cast<std::uint8_t>(0x40 | p.ihl);
  put16(b, 2, static_cast<std::uint16_t>(b.size()));
  put16(b, 6, p.fragment);
  b[8] = 64;
  b[9] = p.protocol;
  std::copy(p.source.begin(), p.source.end(), b.begin() + 12);
  std::copy(p.destination.begin(), p.destination.end(), b.begin() + 16);
  if (p.payload >= 4) {
    put16(b, header, 40000);
    put16(b, header + 2, p.destination_port);
  }
  if (p.protocol == 17 && p.payload >= 8) put16(b, header + 4, static_cast<std::uint16_t>(p.payload));
  if (p.protocol == 6 && p.payload >= 20) b[header + 12] = 0x50;
  fix_checksum(b);
  return b;
}

struct V6 {
  std::array<std::uint8_t, 16> source{0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  std::array<std::uint8_t, 16> destination{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::uint8_t next_header = 17;
  std::size_t payload = 8;
  std::uint16_t destination_port = 53;
};

Bytes v6(const V6& p) {
  Bytes b(40 + p.payload, 0);
  b[0] = 0x60;
  put16(b, 4, static_cast<std::uint16_t>(p.payload));
  b[6] = p.next_header;
  b[7] = 64;
  std::copy(p.source.begin(), p.source.end(), b.begin() + 8);
  std::copy(p.destination.begin(), p.destination.end(), b.begin() + 24);
  if (p.payload >= 4) {
    put16(b, 40, 40000);
    put16(b, 42, p.destination_port);
  }
  if (p.next_header == 17 && p.payload >= 8) put16(b, 44, static_cast<std::uint16_t>(p.payload));
  return b;
}

const std::array<std::uint8_t, 16> kMdnsGroup6{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
const std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

Bytes with(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}
Bytes cut(Bytes b, std::size_t n) {
  b.erase(b.begin() + static_cast<std::ptrdiff_t>(n), b.end());
  return b;
}
Bytes appended(Bytes b) {
  b.push_back(0);
  return b;
}

TEST(TunnelPacketInspection, RefusalsInTheirOrderWithTheirTexts) {
  struct Case {
    const char* name;
    Bytes packet;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"longer than the MTU, garbage", Bytes(1501, 0xee), "length 1501 exceeds MTU 1500"},
      {"exactly the MTU", [] { auto p = v4({.payload = 1480}); return p; }(), ""},
      {"empty", {}, "unknown IP version"},
      {"version 5", with(v4({}), 0, 0x50), "unknown IP version"},
      {"19 bytes of IPv4", cut(v4({.payload = 0}), 19), "IPv4 packet is shorter than its header"},
      {"header length 4 words", with(v4({}), 0, 0x44), "invalid IPv4 header length"},
      {"header length 15 words in 40 bytes", with(v4({.payload = 20}), 0, 0x4f), "invalid IPv4 header length"},
      {"one byte of padding", appended(v4({})), "declared IPv4 length does not match packet length"},
      {"a checksum bit flipped", with(v4({}), 11, static_cast<std::uint8_t>(v4({})[11] ^ 1)), "invalid IPv4 header checksum"},
      {"IPv4 options pass", v4({.ihl = 6}), ""},
      {"source 127.0.0.1", v4({.source = {127, 0, 0, 1}}), "invalid source address 127.0.0.1"},
      {"source 0.0.0.0", v4({.source = {0, 0, 0, 0}}), "invalid source address 0.0.0.0"},
      {"source 255.255.255.255", v4({.source = {255, 255, 255, 255}}), "invalid source address 255.255.255.255"},
      {"source 239.1.1.1", v4({.source = {239, 1, 1, 1}}), "invalid source address 239.1.1.1"},
      {"source 240.0.0.1 passes", v4({.source = {240, 0, 0, 1}}), ""},
      {"destination 127.0.0.1 passes", v4({.destination = {127, 0, 0, 1}}), ""},
      {"mDNS query passes", v4({.destination = {224, 0, 0, 251}, .destination_port = 5353}), ""},
      {"mDNS group, port 5354", v4({.destination = {224, 0, 0, 251}, .destination_port = 5354}), "invalid destination address 224.0.0.251"},
      {"mDNS group over TCP", v4({.destination = {224, 0, 0, 251}, .protocol = 6, .payload = 20, .destination_port = 5353}), "invalid destination address 224.0.0.251"},
      {"mDNS group as a fragment", v4({.destination = {224, 0, 0, 251}, .destination_port = 5353, .fragment = 0x2000}), "invalid destination address 224.0.0.251"},
      {"another group", v4({.destination = {224, 0, 0, 252}, .destination_port = 5353}), "invalid destination address 224.0.0.252"},
      {"broadcast, even to 5353", v4({.destination = {255, 255, 255, 255}, .destination_port = 5353}), "invalid destination address 255.255.255.255"},
      {"unspecified destination", v4({.destination = {0, 0, 0, 0}}), "invalid destination address 0.0.0.0"},
      {"39 bytes of IPv6", cut(v6({.payload = 0}), 39), "IPv6 packet is shorter than its header"},
      {"IPv6 padding", appended(v6({})), "declared IPv6 length does not match packet length"},
      {"source ::1", v6({.source = kLoopback6}), "invalid source address ::1"},
      {"source ::", v6({.source = {}}), "invalid source address ::"},
      {"multicast source", v6({.source = kMdnsGroup6}), "invalid source address ff02::fb"},
      {"destination ::1 passes", v6({.destination = kLoopback6}), ""},
      {"destination ::", v6({.destination = {}}), "invalid destination address ::"},
      {"IPv6 mDNS passes", v6({.destination = kMdnsGroup6, .destination_port = 5353}), ""},
      {"IPv6 mDNS behind hop-by-hop", v6({.destination = kMdnsGroup6, .next_header = 0, .destination_port = 5353}), "invalid destination address ff02::fb"},
  };
  for (const auto& c : cases) {
    auto r = inspect_tunnel_packet(c.packet, 1500);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->length, c.packet.size()) << c.name;
      EXPECT_EQ(r->bytes.data(), c.packet.data()) << c.name << ": borrowed, not copied";
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), VpnError::Kind::Packet) << c.name;
      EXPECT_EQ(r.error().text(), "IP packet rejected: " + c.error) << c.name;
    }
  }
  auto ok = inspect_tunnel_packet(v6({}), 1500);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->source.to_string(), "fd77:a7c1:5e3b::9");
  EXPECT_EQ(ok->destination.to_string(), "fd00::1");
}

// The multicast DNS query test on its own: the destination given decides the family and the
// group; the packet decides the rest.
TEST(TunnelPacketInspection, MulticastDnsQueries) {
  const auto group4 = boost::asio::ip::make_address("224.0.0.251");
  const auto group6 = boost::asio::ip::make_address("ff02::fb");
  const std::array<std::uint8_t, 4> kGroup4{224, 0, 0, 251};
  struct Case {
    const char* name;
    Bytes packet;
    common::ip_network::IpAddress destination;
    bool query;
  };
  const Case cases[] = {
      {"IPv4 query", v4({.destination = kGroup4, .destination_port = 5353}), group4, true},
      {"IPv4 with options", v4({.destination = kGroup4, .destination_port = 5353, .ihl = 6}), group4, true},
      {"IPv4 more fragments", v4({.destination = kGroup4, .destination_port = 5353, .fragment = 0x2000}), group4, false},
      {"IPv4 later fragment", v4({.destination = kGroup4, .destination_port = 5353, .fragment = 0x0001}), group4, false},
      {"IPv4 port 5354", v4({.destination = kGroup4, .destination_port = 5354}), group4, false},
      {"IPv4 TCP", v4({.destination = kGroup4, .protocol = 6, .payload = 20, .destination_port = 5353}), group4, false},
      {"IPv4, 27 bytes", cut(v4({.destination = kGroup4, .destination_port = 5353}), 27), group4, false},
      {"IPv4 header past the UDP ports", v4({.destination = kGroup4, .payload = 8, .ihl = 15}), group4, false},
      {"IPv4, another destination given", v4({.destination = kGroup4, .destination_port = 5353}),
       boost::asio::ip::make_address("224.0.0.252"), false},
      {"IPv4, empty", {}, group4, false},
      {"IPv6 query", v6({.destination = kMdnsGroup6, .destination_port = 5353}), group6, true},
      {"IPv6 behind an extension header", v6({.destination = kMdnsGroup6, .next_header = 0, .destination_port = 5353}),
       group6, false},
      {"IPv6, 47 bytes", cut(v6({.destination = kMdnsGroup6, .destination_port = 5353}), 47), group6, false},
      {"IPv6 port 53", v6({.destination = kMdnsGroup6, .destination_port = 53}), group6, false},
      {"IPv6, another group given", v6({.destination = kMdnsGroup6, .destination_port = 5353}),
       boost::asio::ip::make_address("ff02::fc"), false},
      {"IPv6, empty", {}, group6, false},
  };
  for (const auto& c : cases) {
    // Exactly sized on the heap: a read past the end is caught.
    auto exact = std::make_unique<std::uint8_t[]>(c.packet.size());
    std::copy(c.packet.begin(), c.packet.end(), exact.get());
    EXPECT_EQ(is_mdns_query({exact.get(), c.packet.size()}, c.destination), c.query) << c.name;
  }
}

TEST(TunnelPacketInspection, FlowKeys) {
  auto key_of = [](const Bytes& packet) {
    auto inspected = inspect_tunnel_packet(packet, 9000);
    EXPECT_TRUE(inspected) << inspected.error().text();
    return flow_key(*inspected);
  };
  auto udp = key_of(v4({.payload = 12, .destination_port = 53}));
  ASSERT_TRUE(udp.ports && udp.protocol);
  EXPECT_EQ(*udp.ports, (FlowPorts{40000, 53}));
  EXPECT_EQ(*udp.protocol, 17);

  auto long_length = v4({.payload = 12});
  put16(long_length, 24, 13);  // UDP Length one larger than the payload
  fix_checksum(long_length);
  auto bad_udp = key_of(long_length);
  EXPECT_EQ(bad_udp.protocol, std::optional<std::uint8_t>(17));
  EXPECT_FALSE(bad_udp.ports);

  // Both fragments of one datagram, whatever their contents, share the key of the address pair.
  auto first = key_of(v4({.payload = 16, .fragment = 0x2000}));
  auto second = key_of(v4({.protocol = 17, .payload = 8, .fragment = 0x0002}));
  EXPECT_EQ(first, second);
  EXPECT_FALSE(first.ports);

  auto tcp = key_of(v4({.protocol = 6, .payload = 20, .destination_port = 443}));
  EXPECT_EQ(tcp.ports, (FlowPorts{40000, 443}));
  auto short_offset = v4({.protocol = 6, .payload = 20});
  short_offset[32] = 0x40;  // data offset 4
  fix_checksum(short_offset);
  EXPECT_FALSE(key_of(short_offset).ports);

  auto echo = key_of(v6({.next_header = 58, .payload = 8}));
  EXPECT_EQ(echo.protocol, std::optional<std::uint8_t>(58));
  EXPECT_FALSE(echo.ports);
  EXPECT_EQ(key_of(v6({.payload = 8, .destination_port = 5353})).ports, (FlowPorts{40000, 5353}));
}

// Random bytes, and valid packets cut short or with random bytes changed, never read past their
// end (AddressSanitizer watches the exactly sized copies).
TEST(TunnelPacketInspection, RandomAndTruncatedInputsStayInBounds) {
  std::mt19937_64 seeded(0x1f0c);  // a fixed seed: reproducible inputs, not randomness for keys
  const Bytes seeds[] = {v4({.payload = 40}), v4({.payload = 8, .ihl = 15}), v6({.payload = 40}),
                         v4({.destination = {224, 0, 0, 251}, .destination_port = 5353}),
                         v6({.destination = kMdnsGroup6, .destination_port = 5353})};
  std::size_t passed = 0;
  for (int i = 0; i < 200'000; ++i) {
    Bytes input;
    if (i % 2 == 0) {
      input.resize(seeded() % 96);
      for (auto& b : input) b = static_cast<std::uint8_t>(seeded());
      if (!input.empty()) input[0] = static_cast<std::uint8_t>((i % 4 == 0 ? 0x40 : 0x60) | (input[0] & 0x0f));
    } else {
      const auto& seed = seeds[seeded() % std::size(seeds)];
      input.assign(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(seeded() % (seed.size() + 1)));
      if (!input.empty() && seeded() % 2) input[seeded() % input.size()] = static_cast<std::uint8_t>(seeded());
    }
    // Exactly sized on the heap, so that a read past the end is caught.
    auto exact = std::make_unique<std::uint8_t[]>(input.size());
    std::copy(input.begin(), input.end(), exact.get());
    std::span<const std::uint8_t> view(exact.get(), input.size());
    if (auto inspected = inspect_tunnel_packet(view, 1500)) {
      ++passed;
      (void)flow_key(*inspected);
    }
    // The flow key reads any summary it is given, also one no inspection would pass.
    InspectedPacket unchecked;
    unchecked.length = view.size();
    unchecked.bytes = view;
    unchecked.source = (i % 3 == 0) ? common::ip_network::IpAddress(boost::asio::ip::address_v6()) : common::ip_network::IpAddress();
    (void)flow_key(unchecked);
  }
  EXPECT_GT(passed, 0u);
}

}  // namespace admission_inspection_test
}  // namespace mesh_vpn::admission::inspection
