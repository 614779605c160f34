// The gateway's own DNS pieces: the upstream servers of its DNS proxy (the configured overrides,
// else two public resolvers), and the local empty answer to an AAAA question (for a host without
// IPv6 egress).
//
//   auto servers = dns::configure_servers(config.dns_servers);   // 1 to 4 addresses, or the refusal
//   if (!ipv6_egress->load()) if (auto empty = dns::empty_aaaa_answer(query)) reply(*empty);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/ip_network.h"
#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::userspace_gateway::dns {

// No override: 1.1.1.1 and 1.0.0.1 ("userspace gateway DNS proxy ready"). Else the overrides in
// order without repeats ("host DNS override ready"); `Config` "too many DNS server overrides"
// above 4, "invalid userspace gateway DNS server: {}" for an unspecified, multicast or broadcast
// address or one inside the Home tunnel network (10.77.0.0/24, fd77:a7c1:5e3b::/64).
common::Result<std::vector<common::ip_network::IpAddress>, VpnError> configure_servers(
    const std::vector<common::ip_network::IpAddress>& overrides);

// For a query (QR clear, one question) whose question has type AAAA: the query's header and
// question with QR and RA set, RD kept, everything else clear and the counts 1, 0, 0, 0; anything
// after the question is left out. Nothing for any other message.
std::optional<std::vector<std::uint8_t>> empty_aaaa_answer(std::span<const std::uint8_t> message);

}  // namespace mesh_vpn::userspace_gateway::dns
