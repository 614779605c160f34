// Small pieces of Home DNS that the framing and the strict resolver share.
//
//   if (length == 0) return std::unexpected(home_dns::tcp_frame_error());
//   if (pending.key == DnsQuestionKey::of(response)) ...
#pragma once

#include <array>
#include <cstdint>

#include "mesh_vpn/error.h"

namespace mesh_vpn::home_dns {

// `Protocol` "Home DNS TCP frame is incomplete or has an invalid length".
VpnError tcp_frame_error();

// What matches a DNS response to its pending query: the question's digest, the message
// identifier and the opcode bits.
struct DnsQuestionKey {
  std::array<std::uint8_t, 32> digest{};
  std::uint16_t id = 0;
  std::uint16_t opcode_bits = 0;
  friend bool operator==(const DnsQuestionKey&, const DnsQuestionKey&) = default;
};

}  // namespace mesh_vpn::home_dns
