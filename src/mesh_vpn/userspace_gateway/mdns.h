// Rules of the userspace gateway's mDNS question parser, and the scope of one device's Home mDNS
// exchange.
//
//   if (last_label.size() == 5 && mdns::is_local_label(std::span<const std::uint8_t, 5>(last_label.data(), 5))) take();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/ip_network.h"
#include "mesh_vpn/address_ranges.h"

namespace mesh_vpn::userspace_gateway::mdns {

// True for the label "local" in any mix of ASCII case.
bool is_local_label(std::span<const std::uint8_t, 5> label);

// The addresses and networks of the Home mDNS exchange of one device, set once per Home session
// when its forwarder is prepared.
struct HomeMdnsScope {
  std::vector<common::ip_network::IpAddress> addresses{};
  std::vector<common::ip_network::IpNetwork> networks{};
};

// What the Home mDNS bridge accepts datagrams from: the home network's address ranges and, when
// the home interface has IPv6, that interface's index (the scope of its link-local sources).
struct HomeMdnsSources {
  std::shared_ptr<const address_ranges::AddressRangeSet> home_ranges;
  std::optional<std::uint32_t> ipv6_link;
};

// Whether a datagram from `address`:`port` on the home network may be bridged: port 5353 only;
// never an unspecified or multicast source; an IPv6 link-local source exactly when its scope is
// the home link's index; every other source when the home ranges hold it (for IPv6 only with a
// home link, and with no scope or the link's own).
bool source_permitted(const HomeMdnsSources& sources, const common::ip_network::IpAddress& address, std::uint16_t port);

}  // namespace mesh_vpn::userspace_gateway::mdns
