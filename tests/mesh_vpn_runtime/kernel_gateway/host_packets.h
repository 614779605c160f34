// Packets the host's kernel sends into its TUN device, for the kernel gateway's read tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/internet_checksum.h"

namespace mesh_vpn::kernel_gateway::testing {

// An ICMP echo request of `length` bytes from 10.77.0.`from` to 10.77.0.`to` with a sound header.
inline std::vector<std::uint8_t> echo(std::uint8_t from, std::uint8_t to, std::size_t length = 84) {
  std::vector<std::uint8_t> p(length, 0);
  p[0] = 0x45, p[2] = static_cast<std::uint8_t>(length >> 8), p[3] = static_cast<std::uint8_t>(length);
  p[8] = 64, p[9] = 1;
  p[12] = 10, p[13] = 77, p[15] = from;
  p[16] = 10, p[17] = 77, p[19] = to;
  p[20] = 8;
  common::write_ipv4_header_checksum(std::span(p).first(20));
  return p;
}

// An IPv6 UDP packet from fd77:a7c1:5e3b::1 to the device's twin fd77:a7c1:5e3b::2.
inline std::vector<std::uint8_t> ipv6_to_device() {
  std::vector<std::uint8_t> p(48, 0);
  p[0] = 0x60, p[5] = 8, p[6] = 17, p[7] = 64;
  const std::uint8_t net[6]{0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b};
  for (int i = 0; i < 6; ++i) p[8 + i] = p[24 + i] = net[i];
  p[23] = 1;
  p[39] = 2;
  p[45] = 8;
  return p;
}

}  // namespace mesh_vpn::kernel_gateway::testing
