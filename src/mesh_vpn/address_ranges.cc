#include "mesh_vpn/address_ranges.h"

#include <algorithm>
#include <tuple>

namespace mesh_vpn::address_ranges {

Value value_of(const common::ip_network::IpAddress& address) {
  Value v = 0;
  if (address.is_v4()) return address.to_v4().to_uint();
  for (std::uint8_t byte : address.to_v6().to_bytes()) v = (v << 8) | byte;
  return v;
}

AddressRange range_of(const common::ip_network::IpNetwork& network) {
  const bool v6 = !network.is_ipv4();
  const unsigned width = v6 ? 128 : 32;
  const Value value = value_of(network.address);
  if (network.prefix_length >= width) return {v6, value, value};
  const unsigned host_bits = width - network.prefix_length;
  // All ones over the family's width beyond the prefix (host_bits is at most 128 here).
  const Value host_mask = host_bits == 128 ? ~Value{0} : ((Value{1} << host_bits) - 1);
  return {v6, value & ~host_mask, value | host_mask};
}

std::shared_ptr<const AddressRangeSet> compile(std::span<const common::ip_network::IpNetwork> networks) {
  std::vector<AddressRange> ranges;
  ranges.reserve(networks.size());
  for (const auto& n : networks) ranges.push_back(range_of(n));
  std::sort(ranges.begin(), ranges.end(), [](const AddressRange& a, const AddressRange& b) {
    return std::tie(a.ipv6, a.first, a.last) < std::tie(b.ipv6, b.first, b.last);
  });
  std::vector<AddressRange> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && merged.back().ipv6 == r.ipv6 && r.first <= merged.back().last) {
      merged.back().last = std::max(merged.back().last, r.last);
    } else {
      merged.push_back(r);
    }
  }
  return std::make_shared<const AddressRangeSet>(std::move(merged));
}

bool AddressRangeSet::contains(const common::ip_network::IpAddress& address) const {
  const bool v6 = address.is_v6();
  const Value value = value_of(address);
  // The first range whose (family, first) is greater than the address's; the one before it is
  // the last that may hold the address.
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), std::pair{v6, value},
                                [](const std::pair<bool, Value>& key, const AddressRange& r) {
                                  return std::tie(key.first, key.second) < std::tie(r.ipv6, r.first);
                                });
  if (after == ranges_.begin()) return false;
  const AddressRange& candidate = *std::prev(after);
  return candidate.ipv6 == v6 && value <= candidate.last;
}

bool RouteSetCache::contains(const std::shared_ptr<const RouteList>& routes, const common::ip_network::IpAddress& address) {
  static const RouteList kNone;
  std::call_once(once_, [&] {
    routes_ = routes;
    compiled_ = compile(routes ? std::span<const common::ip_network::IpNetwork>(*routes) : kNone);
  });
  if (routes == routes_) return compiled_->contains(address);
  return compile(routes ? std::span<const common::ip_network::IpNetwork>(*routes) : kNone)->contains(address);
}

}  // namespace mesh_vpn::address_ranges
