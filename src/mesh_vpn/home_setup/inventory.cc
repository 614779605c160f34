/*
 * Turns the lister's adapters into a bounded, ordered inventory of physical interfaces and their
 * DNS resolvers. network_inventory makes two passes: the first filters adapters, collects their
 * usable addresses and decides eligibility, and the second reads resolvers from the eligible
 * adapters only. Exceeding any bound fails the whole inventory instead of shortening it. The
 * address, ordering and overlap helpers keep no state, and the local network collection shares
 * several of them, so a change to one affects both.
 */
#include "mesh_vpn/home_setup/inventory.h"

#include <algorithm>
#include <array>

#include <boost/asio/ip/address_v4.hpp>

#include "common/ip_network.h"
#include "common/result.h"
#include "mesh_vpn/config/toml_fields.h"
#include "mesh_vpn/home_policy.h"

namespace mesh_vpn::home_setup {

using common::ip_network::IpAddress;
using common::ip_network::IpNetwork;
using common::ip_network::ipv6_from_bytes;

namespace {

namespace net = platform::network_interfaces;

// The parse result is dereferenced without a check, so `network` must be a literal that is known
// to parse.
bool within(const IpAddress& a, std::string_view network) { return common::ip_network::parse_network(network)->contains(a); }

// Unspecified, loopback, broadcast, link-local and multicast addresses carry no home network.
bool usable_unicast(const IpAddress& a) {
  if (a.is_v4()) {
    return !(a.is_unspecified() || within(a, "127.0.0.0/8") || a.to_v4() == boost::asio::ip::address_v4::broadcast() ||
             within(a, "169.254.0.0/16") || within(a, "224.0.0.0/4"));
  }
  return !(a.is_unspecified() || a.is_loopback() || within(a, "ff00::/8") || within(a, "fe80::/10"));
}

// Drops entries that cannot be a real upstream server. The three fec0 addresses are the well-known
// site-local defaults that Windows lists when no IPv6 resolver is configured. Loopback passes
// here, because it is recorded and marked `skip` instead.
bool excluded_resolver(const IpAddress& a) {
  if (a.is_unspecified() || a.is_multicast()) return true;
  if (a.is_v6()) {
    for (const char* site_local : {"fec0:0:0:ffff::1", "fec0:0:0:ffff::2", "fec0:0:0:ffff::3"}) {
      if (a == *common::ip_network::parse_address(site_local)) return true;
    }
  }
  return false;
}

bool loopback(const IpAddress& a) { return a.is_v4() ? within(a, "127.0.0.0/8") : a.is_loopback(); }

void sort_unique(std::vector<IpAddress>& items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

// network_less looks at family, address and prefix, so equal networks end up adjacent, as unique()
// needs.
void sort_unique(std::vector<IpNetwork>& items) {
  std::sort(items.begin(), items.end(), network_less);
  items.erase(std::unique(items.begin(), items.end()), items.end());
}


}  // namespace

IpAddress to_address(const net::AddressBytes& raw) {
  // An IPv4 address occupies the first four bytes of the array; the rest are ignored.
  if (!raw.v6) return boost::asio::ip::address_v4({raw.bytes[0], raw.bytes[1], raw.bytes[2], raw.bytes[3]});
  return ipv6_from_bytes(std::span<const std::uint8_t, 16>(raw.bytes));
}

std::string HomeSetupError::text() const {
  // There is no default label, so a compiler can warn about a new Kind without a text; the empty
  // return is reached only by a value outside the enumeration.
  switch (kind_) {
    case Kind::InventoryFailed: return "network inventory failed: " + text_;
    case Kind::TooManyInterfaces: return "too many physical network interfaces were discovered";
    case Kind::AddressBound: return "network interface inventory exceeded its address bound";
    case Kind::NetworkBound: return "network interface inventory exceeded its connected-network bound";
    case Kind::ResolverBound: return "resolver inventory exceeded its bound";
    case Kind::SelectedAbsent: return "the selected interface is absent or no longer eligible";
    case Kind::IdentityChanged: return "the selected interface identity changed";
    case Kind::NetworksChanged: return "the selected interface connected networks changed";
    case Kind::NotYetConnected: return "the selected interface has not yet connected every approved network";
    case Kind::LoopbackConsent: return "loopback resolver use requires explicit consent";
    case Kind::ResolverSilent: return "the home DNS resolver did not answer over UDP";
    case Kind::ProbeTimeoutZero: return "resolver probe timeout must be nonzero";
    case Kind::InvalidPolicy: return "Home policy is invalid: " + text_;
  }
  return {};
}

VpnError setup_error(const HomeSetupError& error) {
  return VpnError::config("Home network setup failed: " + error.text());
}

VpnError needs_review(HomeSetupError error) {
  return VpnError::config("Home network needs review: " + error.text());
}

bool network_less(const IpNetwork& a, const IpNetwork& b) {
  if (a.is_ipv4() != b.is_ipv4()) return a.is_ipv4();
  if (a.address != b.address) return a.address < b.address;
  return a.prefix_length < b.prefix_length;
}

bool networks_overlap(std::span<const IpNetwork> networks) {
  struct Range {
    bool v6;
    std::array<std::uint8_t, 16> first, last;
    auto operator<=>(const Range&) const = default;
  };
  std::vector<Range> ranges;
  for (const auto& n : networks) ranges.push_back({!n.is_ipv4(), n.first(), n.last()});
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& a = ranges[i - 1];
    const auto& b = ranges[i];
    if (a.v6 == b.v6 && a.last >= b.first && b.last >= a.first) return true;
  }
  return false;
}

std::vector<IpAddress> upstream_resolvers(const std::optional<IpAddress>& strict_resolver,
                                          std::span<const HomeResolverRecord> resolvers) {
  std::vector<IpAddress> out;
  for (const auto& r : resolvers) {
    if (!r.skip) out.push_back(r.address.address);
  }
  // The strict resolver is added even if the inventory marks the same address `skip`; a duplicate
  // disappears in sort_unique.
  if (strict_resolver) out.push_back(*strict_resolver);
  sort_unique(out);
  return out;
}

InterfaceAddresses usable_interface_addresses(const net::Adapter& adapter) {
  InterfaceAddresses out;
  for (const auto& raw : adapter.addresses) {
    IpAddress a = to_address(raw.address);
    if (!usable_unicast(a)) continue;
    IpNetwork network = IpNetwork{a, raw.prefix}.masked();
    // An address whose network could not be approved (reserved or tunnel space, too wide)
    // carries no home network.
    if (!home_policy::validate_approved_network(network)) continue;
    out.addresses.push_back(a);
    out.networks.push_back(network);
  }
  sort_unique(out.addresses);
  sort_unique(out.networks);
  return out;
}

common::Result<InterfaceAddresses, HomeSetupError> bound_interface_addresses(InterfaceAddresses collected) {
  // A count equal to the limit passes. Addresses are checked first, so AddressBound is reported
  // when both limits are exceeded.
  if (collected.addresses.size() > kMaxAddresses) return std::unexpected(HomeSetupError(HomeSetupError::Kind::AddressBound));
  if (collected.networks.size() > kMaxConnectedNetworks) {
    return std::unexpected(HomeSetupError(HomeSetupError::Kind::NetworkBound));
  }
  return collected;
}

common::Result<std::pair<std::vector<IpNetwork>, std::vector<IpAddress>>, HomeSetupError> collect_interface_addresses(
    const net::Adapter& adapter) {
  auto collected = bound_interface_addresses(usable_interface_addresses(adapter));
  if (!collected) return std::unexpected(collected.error());
  return std::pair{std::move(collected->networks), std::move(collected->addresses)};
}

common::Result<HomeNetworkInventory, HomeSetupError> network_inventory(net::InterfaceLister& lister) {
  auto adapters = lister.list_adapters();
  if (!adapters) {
    return std::unexpected(HomeSetupError(HomeSetupError::Kind::InventoryFailed, adapters.error().full_text()));
  }
  // Sorting by name gives the interfaces the order that lookup by binary search relies on, and
  // makes the result independent of the lister's order.
  std::sort(adapters->begin(), adapters->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  HomeNetworkInventory inventory;
  std::size_t address_count = 0, network_count = 0;
  std::vector<const net::Adapter*> eligible_adapters;
  for (const auto& adapter : *adapters) {
    const auto& hw = adapter.hardware_address;
    // The length test must come first: it guards hw[0] here and fixes the number of bytes copied
    // into the record below. The lowest bit of the first byte marks a group address, so
    // 02:00:00:00:00:01 is accepted and 01:00:5e:00:00:01 is not.
    bool individual = hw.size() == 6 && std::any_of(hw.begin(), hw.end(), [](auto b) { return b != 0; }) &&
                      (hw[0] & 1) == 0;
    if (!adapter.physical || !individual) continue;
    // Counts every physical adapter kept so far, eligible or not, so a seventeenth fails the
    // inventory even if it is down.
    if (inventory.interfaces.size() == kMaxInterfaces) {
      return std::unexpected(HomeSetupError(HomeSetupError::Kind::TooManyInterfaces));
    }
    auto collected = collect_interface_addresses(adapter);
    if (!collected) return std::unexpected(collected.error());
    // These totals run across all adapters, on top of the bound for each one: two interfaces with
    // 20 addresses each pass singly, but together make 40 and exceed 32.
    address_count += collected->second.size();
    network_count += collected->first.size();
    if (address_count > kMaxAddresses) return std::unexpected(HomeSetupError(HomeSetupError::Kind::AddressBound));
    if (network_count > kMaxConnectedNetworks) {
      return std::unexpected(HomeSetupError(HomeSetupError::Kind::NetworkBound));
    }
    HomeInterfaceRecord record;
    // Linux has no friendly interface names: the system name is shown.
    record.display_name = adapter.name;
    config::HomeInterfaceSelection::Hardware hardware;
    hardware.name = adapter.name;
    std::copy(hw.begin(), hw.end(), hardware.hardware_address.begin());
    record.selection.form = hardware;
    record.connected_networks = std::move(collected->first);
    record.addresses = std::move(collected->second);
    // Read from the record, because collected->first has just been moved from.
    const auto count = record.connected_networks.size();
    record.eligible = adapter.up && record.selection.validate().has_value() && count >= 1 && count <= 62 &&
                      !networks_overlap(record.connected_networks);
    // Points into `adapters`, which must not be resized or reordered until the resolver pass is
    // over.
    if (record.eligible) eligible_adapters.push_back(&adapter);
    inventory.interfaces.push_back(std::move(record));
  }
  for (const auto* adapter : eligible_adapters) {
    // Duplicates are dropped per adapter only. A server configured on two interfaces gives two
    // records, each with its own interface name, and both count towards the limit.
    std::vector<IpAddress> listed;
    for (const auto& raw : adapter->dns_servers) {
      IpAddress a = to_address(raw);
      if (excluded_resolver(a) || std::find(listed.begin(), listed.end(), a) != listed.end()) continue;
      // Checked after exclusions and duplicates, so only entries that would really be added can
      // exceed the bound.
      if (inventory.resolvers.size() == kMaxResolvers) {
        return std::unexpected(HomeSetupError(HomeSetupError::Kind::ResolverBound));
      }
      listed.push_back(a);
      inventory.resolvers.push_back({adapter->name, config::SocketAddress{a, 53}, loopback(a)});
    }
  }
  // Records that compare equal keep the order of their adapters' names, because the sort is stable
  // and the interface name is not compared.
  std::stable_sort(inventory.resolvers.begin(), inventory.resolvers.end(), resolver_before);
  return inventory;
}

bool resolver_before(const HomeResolverRecord& a, const HomeResolverRecord& b) {
  if (a.skip != b.skip) return !a.skip;
  const IpAddress& x = a.address.address;
  const IpAddress& y = b.address.address;
  if (x.is_v4() != y.is_v4()) return x.is_v4();
  if (x.is_v4()) {
    auto xb = x.to_v4().to_bytes();
    auto yb = y.to_v4().to_bytes();
    if (xb != yb) return xb < yb;
    return a.address.port < b.address.port;
  }
  // Compares raw bytes instead of the address objects, whose own ordering includes the scope; the
  // port has to be decided before the scope.
  auto xb = x.to_v6().to_bytes();
  auto yb = y.to_v6().to_bytes();
  if (xb != yb) return xb < yb;
  if (a.address.port != b.address.port) return a.address.port < b.address.port;
  // The socket address keeps no flow information (always 0); the scope decides last.
  return x.to_v6().scope_id() < y.to_v6().scope_id();
}

}  // namespace mesh_vpn::home_setup
