// Address range sets: a list of IP networks compiled once into sorted, merged (family, first,
// last) ranges, so that the per-packet and per-datagram membership tests are one binary search.
// RouteSetCache keeps the set of one shared route list and serves that list from it; any other
// list is compiled for its one lookup.
//
//   auto home = address_ranges::compile(home_networks);          // shared, read-only
//   home->contains(source_address);
//   address_ranges::RouteSetCache cache;
//   cache.contains(authorization_routes, destination);           // compiled on first use
//
// Ranges that only touch (last + 1 = first) stay apart; an IPv4 range never holds an IPv6 address.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/ip_network.h"
#include "mesh_vpn/addresses.h"

namespace mesh_vpn::address_ranges {

using Value = addresses::Uint128;
using AddressRange = addresses::AddressRange;

class AddressRangeSet {
 public:
  explicit AddressRangeSet(std::vector<AddressRange> ranges) : ranges_(std::move(ranges)) {}
  bool contains(const common::ip_network::IpAddress& address) const;
  std::span<const AddressRange> ranges() const { return ranges_; }

 private:
  std::vector<AddressRange> ranges_;  // sorted by (family, first), disjoint
};

// A prefix of 0 covers the family; one at or past the family's width is the single address.
AddressRange range_of(const common::ip_network::IpNetwork& network);
std::shared_ptr<const AddressRangeSet> compile(std::span<const common::ip_network::IpNetwork> networks);

using RouteList = std::vector<common::ip_network::IpNetwork>;

class RouteSetCache {
 public:
  // Built from the first list it is given; that same list object (not an equal copy) is then
  // served from the cached set, every other list from a set compiled for this lookup.
  bool contains(const std::shared_ptr<const RouteList>& routes, const common::ip_network::IpAddress& address);

 private:
  std::once_flag once_;
  std::shared_ptr<const RouteList> routes_;
  std::shared_ptr<const AddressRangeSet> compiled_;
};

}  // namespace mesh_vpn::address_ranges
