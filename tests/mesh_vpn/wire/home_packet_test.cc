/*
 * Builds IPv4 and IPv6 packets from small header builders, runs them through the header check
 * under one fixed authorization, and compares the outcome as text. The check helper reads the
 * addresses out of the packet, passes them along with it, and folds pass, flow opening and refusal
 * into one string, so a table row needs just a packet, a direction and the expected words. Cases
 * that need another authorization or a cut packet follow the table.
 */
#include "mesh_vpn/wire/home_packet.h"

#include <gtest/gtest.h>


namespace mesh_vpn {

using common::ip_network::IpAddress;

namespace mesh_vpn_home_packet_test {

namespace ip = boost::asio::ip;
using Bytes = std::vector<std::uint8_t>;

IpAddress addr(const char* a) { return ip::make_address(a); }

// Network byte order, high byte first: port 443 is 0x01BB and is stored as 0x01, 0xBB. The buffer
// must already reach at + 1, as the index is unchecked.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// Real packets, byte by byte. Checksums are left zero: the check does not read them.
Bytes ipv4(const char* src, const char* dst, std::uint8_t protocol, const Bytes& transport, std::uint8_t byte0 = 0x45,
           std::uint8_t flags = 0x40, std::uint8_t offset_low = 0) {
  // The header written is 20 bytes whatever byte0 claims. With 0x46 the header length becomes 24,
  // so the first four transport bytes stand as options; with 0x4F it claims 60 bytes.
  Bytes p(20, 0);
  p[0] = byte0;
  put16(p, 2, static_cast<std::uint16_t>(20 + transport.size()));
  // The default 0x40 is don't-fragment, which is no fragment. 0x20 means more fragments follow,
  // and a nonzero offset_low marks a later fragment even with no flag set.
  p[6] = flags;
  p[7] = offset_low;
  p[8] = 64;
  p[9] = protocol;
  auto s = ip::make_address_v4(src).to_bytes(), d = ip::make_address_v4(dst).to_bytes();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  p.insert(p.end(), transport.begin(), transport.end());
  return p;
}
Bytes ipv6(const char* src, const char* dst, std::uint8_t next, const Bytes& transport) {
  Bytes p(40, 0);
  p[0] = 0x60;
  // The IPv6 length leaves out the 40-byte header, unlike the IPv4 total length: a 38-byte
  // datagram gives 38 here and 58 there.
  put16(p, 4, static_cast<std::uint16_t>(transport.size()));
  p[6] = next;
  p[7] = 64;
  auto s = ip::make_address_v6(src).to_bytes(), d = ip::make_address_v6(dst).to_bytes();
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  p.insert(p.end(), transport.begin(), transport.end());
  return p;
}
// SYN alone asks for a new connection, while SYN with ACK answers one. The table relies on this to
// tell an inbound reply from an inbound opening.
constexpr std::uint8_t kSyn = 0x02, kAck = 0x10;
Bytes tcp(std::uint16_t sport, std::uint16_t dport, std::uint8_t flags) {
  Bytes t(20, 0);
  put16(t, 0, sport);
  put16(t, 2, dport);
  // The high four bits count the header in 32-bit words, so 5 means 20 bytes. One table row
  // overwrites this with 4, or 16 bytes, which is below the TCP minimum.
  t[12] = 5 << 4;
  t[13] = flags;
  return t;
}
// Padding is added after the length field is set and is not counted in it. A payload of 30 with
// padding 4 declares 38 bytes but carries 42, which is the mismatch the length case needs.
Bytes udp(std::uint16_t sport, std::uint16_t dport, std::size_t payload, std::size_t padding = 0) {
  Bytes u(8 + payload, 0xAB);
  put16(u, 0, sport);
  put16(u, 2, dport);
  put16(u, 4, static_cast<std::uint16_t>(8 + payload));
  u.insert(u.end(), padding, 0);
  return u;
}
// Type 8 is an IPv4 echo request, 0 its reply and 128 the IPv6 echo request.
Bytes icmp(std::uint8_t type) { return Bytes{type, 0, 0, 0, 0, 1, 0, 1}; }

HomePacketAuthorization authorization() {
  HomePacketAuthorization a;
  a.tunnel_ipv4 = {10, 77, 0, 2};
  a.tunnel_ipv6 = {0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  a.virtual_endpoints = {addr("10.77.0.1"), addr("fd77:a7c1:5e3b::1")};
  a.admitted_routes = std::make_shared<const address_ranges::RouteList>(address_ranges::RouteList{
      {addr("192.168.1.0"), 24}, {addr("10.77.0.1"), 32}, {addr("fd77:a7c1:5e3b::1"), 128}, {addr("127.0.0.0"), 8}});
  return a;
}

// Gives the error text on refusal. A packet under 20 bytes keeps default addresses, and an IPv6
// one of 20 to 39 bytes would have its addresses read at the IPv4 offsets, so a cut IPv6 packet
// must be checked without this helper.
std::string check(const Bytes& packet, HomePacketDirection direction, const HomePacketAuthorization& auth = authorization()) {
  IpAddress src, dst;
  if (!packet.empty() && packet[0] >> 4 == 6 && packet.size() >= 40) {
    ip::address_v6::bytes_type s, d;
    std::copy(packet.begin() + 8, packet.begin() + 24, s.begin());
    std::copy(packet.begin() + 24, packet.begin() + 40, d.begin());
    src = ip::address_v6(s), dst = ip::address_v6(d);
  } else if (packet.size() >= 20) {
    src = ip::address_v4({packet[12], packet[13], packet[14], packet[15]});
    dst = ip::address_v4({packet[16], packet[17], packet[18], packet[19]});
  }
  auto r = wire::home_packet::check_headers(HomePacket{packet, src, dst}, auth, direction);
  if (!r) return r.error().text();
  return r->opens_flow ? "pass, opens flow" : "pass";
}

TEST(HomePacket, HeaderRulesOnRealPackets) {
  using D = HomePacketDirection;
  const D from = D::FromDevice, to = D::ToDevice;
  const char* dev4 = "10.77.0.2";
  const char* dev6 = "fd77:a7c1:5e3b::2";
  const std::string p = "IP packet rejected: ";
  struct Case {
    Bytes packet;
    D direction;
    std::string result;
  };
  // Neighbouring rows mostly differ in one property, such as direction, port or flags, so a
  // changed result points at one rule. A row with two faults fixes which refusal comes first.
  const Case cases[] = {
      {ipv4("10.77.0.1", dev4, 1, icmp(8)), to, p + "Home host access cannot open connections to this device"},
      {ipv4("10.77.0.1", dev4, 1, icmp(0)), to, "pass"},
      {ipv4(dev4, "10.77.0.1", 1, icmp(8)), from, "pass, opens flow"},
      {ipv4("10.77.0.1", dev4, 6, tcp(443, 50000, kSyn | kAck)), to, "pass"},
      {ipv4("10.77.0.1", dev4, 6, tcp(443, 50000, kSyn)), to, p + "Home host access cannot open connections to this device"},
      {ipv4(dev4, "10.77.0.1", 6, tcp(50000, 443, kSyn)), from, "pass, opens flow"},
      {ipv4(dev4, "10.77.0.1", 6, tcp(50000, 853, kSyn)), from, p + "Home virtual endpoint permits only DNS and IPv4 host access"},
      {ipv4(dev4, "10.77.0.1", 17, udp(50000, 5355, 10)), from, p + "Home virtual endpoint permits only DNS and IPv4 host access"},
      {ipv4(dev4, "10.77.0.1", 17, udp(50000, 53, 30)), from, "pass"},
      {ipv6(dev6, "fd77:a7c1:5e3b::1", 17, udp(50000, 53, 30)), from, "pass"},
      {ipv6(dev6, "fd77:a7c1:5e3b::1", 58, icmp(128)), from, p + "Home virtual endpoint permits only DNS and IPv4 host access"},
      {ipv6(dev6, "fd77:a7c1:5e3b::1", 17, udp(50000, 5353, 30)), from, p + "Home virtual endpoint permits only DNS and IPv4 host access"},
      {ipv4(dev4, "192.168.1.10", 17, udp(50000, 53, 30)), from, p + "Home DNS must use the admitted virtual endpoint"},
      {ipv4("192.168.1.10", dev4, 17, udp(53, 50000, 30)), to, "pass"},
      {ipv4(dev4, "192.168.1.10", 17, udp(50000, 5353, 30)), from, p + "Home discovery traffic is unsupported"},
      {ipv4(dev4, "192.168.1.10", 17, udp(50000, 9000, 30, 4)), from, p + "Home UDP length is invalid"},
      {ipv4(dev4, "192.168.1.10", 6, tcp(50000, 22, kSyn), 0x45, 0x40), from, "pass, opens flow"},
      {ipv4(dev4, "192.168.1.10", 6, tcp(50000, 22, kSyn), 0x45, 0x20), from, p + "Home IPv4 fragments and options are unsupported"},
      {ipv4(dev4, "192.168.1.10", 6, tcp(50000, 22, kSyn), 0x45, 0x00, 1), from, p + "Home IPv4 fragments and options are unsupported"},
      {ipv4(dev4, "192.168.1.10", 6, Bytes(24, 0), 0x46), from, p + "Home IPv4 fragments and options are unsupported"},
      {ipv4(dev4, "192.168.1.10", 6, {}), from, p + "Home transport header is truncated"},
      {ipv4(dev4, "192.168.1.10", 47, Bytes(8, 0)), from, p + "Home transport protocol or IPv6 extension is unsupported"},
      {ipv4(dev4, "192.168.1.10", 6, [] { auto t = tcp(1, 2, kAck); t[12] = 4 << 4; return t; }()), from,
       p + "Home TCP header is invalid"},
      {ipv4("10.77.0.3", "192.168.1.10", 1, icmp(8)), from, p + "Home packet has an incorrect tunnel address"},
      {ipv4(dev4, "8.8.8.8", 1, icmp(8)), from, p + "Home packet is outside its admitted routes"},
      {ipv4(dev4, "8.8.8.8", 6, {}, 0x4F), from, p + "Home packet is outside its admitted routes"},  // the route text wins
      {ipv4(dev4, "127.0.0.1", 1, icmp(8)), from, p + "Home packet targets a reserved address"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.packet, c.direction), c.result);

  auto allowed = authorization();
  allowed.dns_to_other_destinations = true;
  EXPECT_EQ(check(ipv4(dev4, "192.168.1.10", 17, udp(50000, 53, 30)), from, allowed), "pass");

  // Next header 0 is the hop-by-hop extension. The destination is admitted, which leaves the
  // protocol as the reason for refusal.
  Bytes hop_by_hop = ipv6(dev6, "fd77:a7c1:5e3b::1", 0, Bytes(8, 0));
  EXPECT_EQ(check(hop_by_hop, from), p + "Home transport protocol or IPv6 extension is unsupported");
  Bytes short6 = ipv6(dev6, "fd77:a7c1:5e3b::1", 17, {});
  auto src = addr(dev6), dst = addr("fd77:a7c1:5e3b::1");
  // One byte short of the fixed IPv6 header. The addresses are given separately and are valid, so
  // the length alone is at fault.
  short6.resize(39);
  EXPECT_EQ(wire::home_packet::check_headers(HomePacket{short6, src, dst}, authorization(), from).error().text(),
            p + "Home IP header is invalid");
}

}  // namespace mesh_vpn_home_packet_test
}  // namespace mesh_vpn
