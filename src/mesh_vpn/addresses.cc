#include "mesh_vpn/addresses.h"

#include <algorithm>

namespace mesh_vpn::addresses {

using common::ip_network::IpAddress;
using common::ip_network::IpNetwork;

namespace {

AddressSet sorted_set(std::vector<IpAddress> list) {
  std::sort(list.begin(), list.end());
  return AddressSet(list.begin(), list.end());
}

Uint128 host_mask(unsigned prefix, unsigned width) {
  // The low (width - prefix) bits set.
  unsigned host_bits = width - std::min(prefix, width);
  if (host_bits == 0) return 0;
  if (host_bits >= 128) return ~Uint128(0);
  return (Uint128(1) << host_bits) - 1;
}

AddressRange range_of(const IpNetwork& n) {
  unsigned width = n.is_ipv4() ? 32 : 128;
  Uint128 mask = host_mask(n.prefix_length, width);
  Uint128 a = to_number(n.address);
  return {!n.is_ipv4(), a & ~mask, a | mask};
}

}  // namespace

bool is_loopback(const IpAddress& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6() == boost::asio::ip::address_v6::loopback();
}

Uint128 to_number(const IpAddress& a) {
  Uint128 n = 0;
  if (a.is_v4()) {
    for (auto b : a.to_v4().to_bytes()) n = (n << 8) | b;
  } else {
    for (auto b : a.to_v6().to_bytes()) n = (n << 8) | b;
  }
  return n;
}

IpAddress from_number(bool ipv6, Uint128 n) {
  if (!ipv6) return boost::asio::ip::address_v4(static_cast<std::uint32_t>(n));
  boost::asio::ip::address_v6::bytes_type bytes{};
  for (int i = 15; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(n & 0xff);
    n >>= 8;
  }
  return boost::asio::ip::address_v6(bytes);
}

AddressSet merge_non_loopback(const AddressSet& set, std::span<const SocketAddress> list) {
  std::vector<IpAddress> all(set.begin(), set.end());
  for (const auto& s : list)
    if (!is_loopback(s.address)) all.push_back(s.address);
  return sorted_set(std::move(all));
}

AddressSet new_non_loopback(std::span<const SocketAddress> list, const AddressSet& known) {
  std::vector<IpAddress> all;
  for (const auto& s : list)
    if (!is_loopback(s.address) && !known.contains(s.address)) all.push_back(s.address);
  return sorted_set(std::move(all));
}

AddressSet interface_addresses(std::span<const Interface> interfaces, std::optional<std::uint32_t> excluded_index) {
  std::vector<IpAddress> all;
  for (const auto& i : interfaces) {
    if ((i.flags & 4) != 0 || (excluded_index && i.index == *excluded_index)) continue;
    all.insert(all.end(), i.addresses.begin(), i.addresses.end());
  }
  return sorted_set(std::move(all));
}

AddressSet pool_without(const boost::asio::ip::address_v4& first, const boost::asio::ip::address_v4& last,
                        const boost::asio::ip::address_v4& excluded) {
  std::vector<IpAddress> all;
  std::uint64_t lo = first.to_uint(), hi = last.to_uint();
  for (std::uint64_t n = lo; n <= hi; ++n) {
    if (n != excluded.to_uint()) all.push_back(boost::asio::ip::address_v4(static_cast<std::uint32_t>(n)));
  }
  return sorted_set(std::move(all));
}

std::vector<AddressRange> single_address_ranges(std::span<const IpAddress> first, std::span<const IpAddress> second) {
  std::vector<AddressRange> out;
  for (auto list : {first, second})
    for (const auto& a : list) out.push_back({a.is_v6(), to_number(a), to_number(a)});
  return out;
}

std::vector<AddressRange> network_ranges(std::span<const IpNetwork> networks) {
  std::vector<AddressRange> out;
  for (const auto& n : networks)
    if (n.prefix_length < n.max_prefix()) out.push_back(range_of(n));
  return out;
}

std::vector<AddressRange> address_ranges_from_networks(std::span<const IpNetwork> networks) {
  std::vector<AddressRange> out;
  out.reserve(networks.size());
  for (const auto& n : networks) out.push_back(range_of(n));
  return out;
}

std::vector<IpNetwork> without_given(std::span<const IpNetwork> networks, const IpNetwork& first,
                                     const std::optional<IpNetwork>& second) {
  std::vector<IpNetwork> out;
  for (const auto& n : networks)
    if (!(n == first) && !(second && n == *second)) out.push_back(n);
  return out;
}

std::vector<IpAddress> unmarked_with_extra(std::span<const AddressEntry> entries, const std::optional<IpAddress>& extra) {
  std::vector<IpAddress> out;
  for (const auto& e : entries)
    if (!e.marked) out.push_back(e.address);
  if (extra) out.push_back(*extra);
  return out;
}

Uint128 address_count(const IpNetwork& network) {
  unsigned bits = network.max_prefix() - std::min<unsigned>(network.prefix_length, network.max_prefix());
  if (bits >= 128) return ~Uint128{0};
  return Uint128{1} << bits;
}

bool add_within(Uint128& sum, Uint128 size, Uint128 limit) {
  sum = sum > ~Uint128{0} - size ? ~Uint128{0} : sum + size;
  return sum <= limit;
}

bool range_table_contains(std::span<const AddressRange> table, const IpAddress& address) {
  bool ipv6 = address.is_v6();
  Uint128 n = to_number(address);
  if (table.empty()) return false;
  auto not_after = [&](const AddressRange& r) { return r.ipv6 < ipv6 || (r.ipv6 == ipv6 && r.first <= n); };
  auto it = std::partition_point(table.begin(), table.end(), not_after);
  if (it == table.begin()) return false;
  const AddressRange& r = *(it - 1);
  if (r.ipv6 != ipv6 || r.last < n) return false;
  return r.first <= n;
}

}  // namespace mesh_vpn::addresses
