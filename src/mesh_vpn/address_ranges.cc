#include "mesh_vpn/address_ranges.h"

#include <algorithm>
#include <tuple>

namespace mesh_vpn::address_ranges {

AddressRange range_of(const common::ip_network::IpNetwork& network) {
  return addresses::address_ranges_from_networks(std::span(&network, 1)).front();
}

std::shared_ptr<const AddressRangeSet> compile(std::span<const common::ip_network::IpNetwork> networks) {
  std::vector<AddressRange> ranges = addresses::address_ranges_from_networks(networks);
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
  return addresses::range_table_contains(ranges_, address);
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
