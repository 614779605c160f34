#include <gtest/gtest.h>

#include "mesh_vpn/service/sender/sender.h"
#include "support/guarded_buffer.h"

namespace service_sender_traffic_class_test {

using mesh_vpn::service::sender::traffic_class;

std::vector<std::uint8_t> ipv4(std::uint8_t protocol, std::uint16_t sport, std::uint16_t dport, std::size_t size = 40) {
  std::vector<std::uint8_t> p(size, 0);
  p[0] = 0x45;
  p[9] = protocol;
  p[20] = static_cast<std::uint8_t>(sport >> 8), p[21] = static_cast<std::uint8_t>(sport);
  p[22] = static_cast<std::uint8_t>(dport >> 8), p[23] = static_cast<std::uint8_t>(dport);
  return p;
}
std::vector<std::uint8_t> ipv6(std::uint8_t next, std::uint16_t sport, std::uint16_t dport) {
  std::vector<std::uint8_t> p(60, 0);
  p[0] = 0x60;
  p[6] = next;
  p[40] = static_cast<std::uint8_t>(sport >> 8), p[41] = static_cast<std::uint8_t>(sport);
  p[42] = static_cast<std::uint8_t>(dport >> 8), p[43] = static_cast<std::uint8_t>(dport);
  return p;
}

TEST(TrafficClass, OnlyUdpFromOrToPort53IsDns) {
  auto fragment = ipv4(17, 5000, 53);
  fragment[6] = 0x20;  // more fragments
  auto later_fragment = ipv4(17, 5000, 53);
  later_fragment[7] = 0x10;  // offset
  auto options = ipv4(17, 0, 0, 48);
  options[0] = 0x46;  // a 24-byte header: the ports follow it
  options[26] = 0, options[27] = 53;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    std::uint8_t cls;
  };
  for (const Case& c : {Case{"UDP to 53", ipv4(17, 5000, 53), 1}, Case{"UDP from 53", ipv4(17, 53, 5000), 1},
                        Case{"TCP to 53", ipv4(6, 5000, 53), 0}, Case{"UDP elsewhere", ipv4(17, 5000, 5353), 0},
                        Case{"first fragment", fragment, 0}, Case{"later fragment", later_fragment, 0},
                        Case{"IPv4 options", options, 1}, Case{"IPv6 UDP to 53", ipv6(17, 5000, 53), 1},
                        Case{"IPv6 behind an extension header", ipv6(0, 5000, 53), 0},
                        Case{"short IPv4", ipv4(17, 5000, 53, 27), 0}, Case{"empty", {}, 0},
                        Case{"version 5", {0x55, 0, 0, 0}, 0}}) {
    EXPECT_EQ(traffic_class(c.packet), c.cls) << c.name;
  }
}

TEST(TrafficClass, AHeaderLengthBeyondThePacketReadsNothingPastItsEnd) {
  support::GuardedBuffer guarded(64);
  auto p = ipv4(17, 5000, 53, 24);
  p[0] = 0x4F;  // 60-byte header in 24 bytes
  EXPECT_EQ(traffic_class(guarded.hold(p)), 0);
  for (std::size_t n = 0; n <= 48; ++n) {
    auto v6 = ipv6(17, 53, 53);
    (void)traffic_class(guarded.hold(std::span(v6).first(n)));
    auto v4 = ipv4(17, 53, 53);
    (void)traffic_class(guarded.hold(std::span(v4).first(std::min<std::size_t>(n, v4.size()))));
  }
}

}  // namespace service_sender_traffic_class_test
