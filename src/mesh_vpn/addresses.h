// Address-list rules shared by the Home networking code: ordered sets of non-loopback addresses,
// address pools, address ranges of networks, and the lookup in a sorted range table.
//
//   auto set = addresses::merge_non_loopback({}, resolver_endpoints);
//   auto ranges = addresses::network_ranges(policy.approved_networks);
//   if (addresses::range_table_contains(table, sender)) accept();
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/ip_network.h"

namespace mesh_vpn::addresses {

__extension__ typedef unsigned __int128 Uint128;

// An inclusive range of one family; IPv4 numbers sit in the low 32 bits.
struct AddressRange {
  bool ipv6 = false;
  Uint128 first = 0;
  Uint128 last = 0;
  friend bool operator==(const AddressRange&, const AddressRange&) = default;
};

// IPv4 before IPv6, then by value; no duplicates.
using AddressSet = std::set<common::ip_network::IpAddress>;

struct SocketAddress {
  common::ip_network::IpAddress address;
  std::uint16_t port = 0;
};

struct Interface {
  std::uint32_t index = 0;
  std::uint32_t flags = 0;
  std::vector<common::ip_network::IpAddress> addresses;
};

struct AddressEntry {
  common::ip_network::IpAddress address;
  bool marked = false;
};

// 127.0.0.0/8 or ::1.
bool is_loopback(const common::ip_network::IpAddress& a);
// The address as a number of its family.
Uint128 to_number(const common::ip_network::IpAddress& a);
common::ip_network::IpAddress from_number(bool ipv6, Uint128 n);

AddressSet merge_non_loopback(const AddressSet& set, std::span<const SocketAddress> list);
AddressSet new_non_loopback(std::span<const SocketAddress> list, const AddressSet& known);
// Addresses of the interfaces whose flags lack bit value 4, other than the excluded index.
AddressSet interface_addresses(std::span<const Interface> interfaces, std::optional<std::uint32_t> excluded_index);
// Every address from `first` to `last` (inclusive) but `excluded`; empty when first > last.
AddressSet pool_without(const boost::asio::ip::address_v4& first, const boost::asio::ip::address_v4& last,
                        const boost::asio::ip::address_v4& excluded);
std::vector<AddressRange> single_address_ranges(std::span<const common::ip_network::IpAddress> first,
                                                std::span<const common::ip_network::IpAddress> second);
// Ranges of the networks shorter than a single host, in list order.
std::vector<AddressRange> network_ranges(std::span<const common::ip_network::IpNetwork> networks);
// One range per network, in order; a /32 or /128 gives the address itself.
std::vector<AddressRange> address_ranges_from_networks(std::span<const common::ip_network::IpNetwork> networks);
std::vector<common::ip_network::IpNetwork> without_given(std::span<const common::ip_network::IpNetwork> networks,
                                                         const common::ip_network::IpNetwork& first,
                                                         const std::optional<common::ip_network::IpNetwork>& second);
std::vector<common::ip_network::IpAddress> unmarked_with_extra(
    std::span<const AddressEntry> entries, const std::optional<common::ip_network::IpAddress>& extra);
// The number of addresses of a network, saturating at 2^128 - 1.
Uint128 address_count(const common::ip_network::IpNetwork& network);
// Adds `size` to `sum` (saturating); true while the sum is at most `limit`.
bool add_within(Uint128& sum, Uint128 size, Uint128 limit);
// `table` is sorted by family and first address, without overlaps within a family.
bool range_table_contains(std::span<const AddressRange> table, const common::ip_network::IpAddress& address);

}  // namespace mesh_vpn::addresses
