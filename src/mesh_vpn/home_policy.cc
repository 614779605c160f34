/*
 * Decides which networks a Home policy may route and whether they fit the client's own networks
 * and endpoints. The checks build on one another, from a single route list through a scope to a
 * whole admitted policy, and stop at the first broken rule, which they return as a VpnError. The
 * fixed address lists near the top feed both the route checks and the masks for single addresses,
 * so the two agree. Static tables are built on first use and only read afterwards.
 */
#include "mesh_vpn/home_policy.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/result.h"
#include "mesh_vpn/addresses.h"

namespace mesh_vpn::home_policy {

using common::ip_network::IpAddress;
using common::ip_network::IpNetwork;

namespace {

namespace ip = boost::asio::ip;

IpNetwork net(const char* address, std::uint8_t prefix) { return IpNetwork{ip::make_address(address), prefix}; }

bool intersects_any(const IpNetwork& n, std::span<const IpNetwork> set) {
  return std::any_of(set.begin(), set.end(), [&](const IpNetwork& s) { return s.overlaps(n); });
}

VpnError named(std::string_view name, std::string_view text) {
  return VpnError::protocol(fmt::format("{} {}", name, text));
}

using addresses::add_within;
using addresses::address_count;
using Size128 = addresses::Uint128;

}  // namespace

// The order matters: callers take entry 0 as the IPv4 host (/32) and entry 1 as the IPv6 host
// (/128), and an admitted policy must list them in this order. Both lie inside
// vpn_address_space().
std::span<const IpAddress> virtual_dns_endpoints() {
  static const std::array<IpAddress, 2> endpoints{ip::make_address("10.77.0.1"), ip::make_address("fd77:a7c1:5e3b::1")};
  return endpoints;
}

std::span<const IpNetwork> vpn_address_space() {
  static const std::array<IpNetwork, 2> space{net("10.77.0.0", 24), net("fd77:a7c1:5e3b::", 64)};
  return space;
}

std::span<const IpNetwork> reserved_address_space() {
  static const std::array<IpNetwork, 9> space{net("0.0.0.0", 8),   net("127.0.0.0", 8), net("169.254.0.0", 16),
                                              net("224.0.0.0", 4), net("240.0.0.0", 4), net("::", 128),
                                              net("::1", 128),     net("fe80::", 10),   net("ff00::", 8)};
  return space;
}

// An empty list passes, so a caller that needs at least one route must test for that itself.
common::Result<void, VpnError> validate_route_list(std::string_view name, std::span<const IpNetwork> prefixes,
                                                  std::size_t limit, bool allow_default) {
  if (prefixes.size() > limit) return std::unexpected(named(name, "exceed the route limit"));
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    const IpNetwork& p = prefixes[i];
    if (!p.is_canonical()) return std::unexpected(named(name, "contain a noncanonical route"));
    if (p.is_default() && !allow_default) return std::unexpected(named(name, "contain a default route"));
    // Only the entries before i are searched, so that a route does not find itself.
    if (std::find(prefixes.begin(), prefixes.begin() + static_cast<std::ptrdiff_t>(i), p) !=
        prefixes.begin() + static_cast<std::ptrdiff_t>(i)) {
      return std::unexpected(named(name, "contain duplicate routes"));
    }
  }
  // Runs after the loop above, so a repeated route is reported as a duplicate and not as an
  // overlap. Where a default route is allowed, it leaves no room for a second route of its family,
  // since it overlaps them all.
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    for (std::size_t j = i + 1; j < prefixes.size(); ++j) {
      if (prefixes[i].overlaps(prefixes[j])) return std::unexpected(named(name, "contain overlapping routes"));
    }
  }
  return {};
}

common::Result<void, VpnError> validate_scope(std::string_view mode_name, std::span<const IpNetwork> prefixes) {
  // 62 networks and the two virtual DNS host routes together make the 64 routes that an admitted
  // policy may hold.
  if (prefixes.empty() || prefixes.size() > 62) {
    return std::unexpected(VpnError::protocol(fmt::format("{} policy requires a bounded home scope", mode_name)));
  }
  if (auto ok = validate_route_list(fmt::format("{} scope", mode_name), prefixes, 62, false); !ok) return ok;
  for (const IpNetwork& p : prefixes) {
    if (intersects_any(p, reserved_address_space()) || intersects_any(p, vpn_address_space())) {
      return std::unexpected(VpnError::protocol(fmt::format("{} scope overlaps reserved address space", mode_name)));
    }
  }
  // The bound is on the sum for each family and not on each prefix: 2^24 IPv4 addresses, as many
  // as one /8, and 2^96 IPv6 addresses, as many as one /32. Two /8 networks thus fail together.
  // Overlaps were refused above, so no address counts twice.
  Size128 v4 = 0, v6 = 0;
  for (const IpNetwork& p : prefixes) {
    bool within = p.is_ipv4() ? add_within(v4, address_count(p), Size128{1} << 24)
                              : add_within(v6, address_count(p), Size128{1} << 96);
    if (!within) {
      return std::unexpected(VpnError::protocol(fmt::format("{} scope is wider than a home network", mode_name)));
    }
  }
  return {};
}

std::vector<IpNetwork> home_only_scope(const AdmittedHomePolicy& policy) {
  if (policy.dns_kind != HomeDnsPolicy::StrictHome) return policy.routes;
  auto dns = virtual_dns_endpoints();
  const IpNetwork host4{dns[0], 32}, host6{dns[1], 128};
  std::vector<IpNetwork> scope;
  for (const IpNetwork& r : policy.routes) {
    if (r != host4 && r != host6) scope.push_back(r);
  }
  return scope;
}

common::Result<void, VpnError> validate_admitted_routes(const AdmittedHomePolicy& policy) {
  if (auto ok = validate_route_list("Home admitted routes", policy.routes, 64, true); !ok) return ok;
  bool home_only = policy.mode == config::HomeConnectionMode::HomeOnly;
  // Current-network DNS goes only with home-only mode and host fallback only with internet mode;
  // strict DNS goes with both.
  switch (policy.dns_kind) {
    case HomeDnsPolicy::CurrentNetwork:
      if (!home_only) return std::unexpected(VpnError::protocol("Home mode and DNS policy are inconsistent"));
      if (!policy.virtual_dns.empty()) {
        return std::unexpected(VpnError::protocol("current-network DNS cannot have tunnel endpoints"));
      }
      break;
    case HomeDnsPolicy::HostFallback:
      if (home_only) return std::unexpected(VpnError::protocol("Home mode and DNS policy are inconsistent"));
      [[fallthrough]];
    case HomeDnsPolicy::StrictHome: {
      auto expected = virtual_dns_endpoints();
      // With both ends given, std::equal also compares the lengths, so an empty, partial or
      // reordered list fails.
      if (!std::equal(policy.virtual_dns.begin(), policy.virtual_dns.end(), expected.begin(), expected.end())) {
        return std::unexpected(VpnError::protocol("Home virtual DNS endpoints are invalid"));
      }
      break;
    }
  }
  const IpNetwork default4{ip::address_v4::any(), 0}, default6{ip::address_v6::any(), 0};
  auto has = [&](const IpNetwork& n) { return std::find(policy.routes.begin(), policy.routes.end(), n) != policy.routes.end(); };
  if (!home_only) {
    if (!has(default4) || !has(default6)) {
      return std::unexpected(VpnError::protocol("Home internet policy requires both default routes"));
    }
    // The routes of this mode are the two defaults, so the home networks come in their own list,
    // which must hold at least one.
    return validate_scope("Home internet", policy.home_networks);
  }
  // Tested ahead of the scope check, so that a default route gets this message and not the general
  // one for route lists.
  if (std::any_of(policy.routes.begin(), policy.routes.end(), [](const IpNetwork& n) { return n.is_default(); })) {
    return std::unexpected(VpnError::protocol("Home-only policy cannot contain a default route"));
  }
  if (!policy.home_networks.empty()) {
    return std::unexpected(VpnError::protocol("Home-only policy cannot carry separate home networks"));
  }
  // In this mode the routes themselves are the scope. At least one must remain without the DNS
  // hosts: a strict policy with nothing but those two routes fails here.
  if (auto ok = validate_scope("Home-only", home_only_scope(policy)); !ok) return ok;
  if (policy.dns_kind == HomeDnsPolicy::StrictHome) {
    auto dns = virtual_dns_endpoints();
    // home_only_scope drops the host routes without telling whether they were there, so their
    // presence is tested separately.
    if (!has(IpNetwork{dns[0], 32}) || !has(IpNetwork{dns[1], 128})) {
      return std::unexpected(VpnError::protocol("strict Home-only policy lacks virtual DNS host routes"));
    }
  }
  return {};
}

// A policy without virtual DNS endpoints matches nothing, whatever the lists hold.
bool any_virtual_endpoint(const AdmittedHomePolicy& policy, std::span<const IpAddress> first, std::span<const IpAddress> second,
                          std::span<const IpAddress> third) {
  auto endpoint = [&](const IpAddress& a) { return std::ranges::find(policy.virtual_dns, a) != policy.virtual_dns.end(); };
  for (auto list : {first, second, third}) {
    if (std::ranges::any_of(list, endpoint)) return true;
  }
  return false;
}

namespace {

// The reserved and the VPN address space as masks and masked values, made once from the two lists
// above: a packet's address is looked up against them for every packet.
struct MaskedV4 {
  std::uint32_t mask, value;
};
struct MaskedV6 {
  // Both words must match. A prefix of up to 64 bits leaves the second mask zero, and that word
  // then accepts anything.
  std::uint64_t mask[2], value[2];
};
struct ReservedMasks {
  std::vector<MaskedV4> v4;
  std::vector<MaskedV6> v6;
};

// The address's 128 bits as two words, in the same byte order as the masks made from them.
std::array<std::uint64_t, 2> words(const std::array<std::uint8_t, 16>& bytes) {
  std::array<std::uint64_t, 2> w;
  // The bytes are copied as they lie in memory, so the words serve for masking and equality but
  // not for numeric order.
  std::memcpy(w.data(), bytes.data(), bytes.size());
  return w;
}

ReservedMasks make_reserved_masks() {
  ReservedMasks masks;
  auto add = [&](const IpNetwork& n) {
    const unsigned width = n.max_prefix();
    // A prefix outside 1..width keeps no bit, as IpNetwork::contains has it.
    const unsigned keep = n.prefix_length >= 1 && n.prefix_length <= width ? n.prefix_length : 0;
    if (n.is_ipv4()) {
      // Zero is handled apart because shifting a 32-bit value by 32 is undefined. A /4 shifts by
      // 28 and gives 0xF0000000.
      const std::uint32_t mask = keep == 0 ? 0 : ~std::uint32_t{0} << (32 - keep);
      masks.v4.push_back({mask, n.address.to_v4().to_uint() & mask});
      return;
    }
    std::array<std::uint8_t, 16> mask_bytes{};
    // Sets bits from the top of each byte: a /10 gives 0xFF in byte 0 and 0xC0 in byte 1.
    for (unsigned bit = 0; bit < keep; ++bit) mask_bytes[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    const auto mask = words(mask_bytes), value = words(n.address.to_v6().to_bytes());
    masks.v6.push_back({{mask[0], mask[1]}, {value[0] & mask[0], value[1] & mask[1]}});
  };
  for (const IpNetwork& n : reserved_address_space()) add(n);
  for (const IpNetwork& n : vpn_address_space()) add(n);
  return masks;
}

}  // namespace

bool is_reserved_address(const IpAddress& address) {
  static const ReservedMasks masks = make_reserved_masks();
  if (address.is_v4()) {
    const std::uint32_t a = address.to_v4().to_uint();
    return std::any_of(masks.v4.begin(), masks.v4.end(), [&](const MaskedV4& m) { return (a & m.mask) == m.value; });
  }
  const auto a = words(address.to_v6().to_bytes());
  return std::any_of(masks.v6.begin(), masks.v6.end(), [&](const MaskedV6& m) {
    return (a[0] & m.mask[0]) == m.value[0] && (a[1] & m.mask[1]) == m.value[1];
  });
}

VpnError generation_exhausted() { return VpnError::config("Home policy generation is exhausted"); }

common::Result<std::uint64_t, VpnError> next_generation(std::uint64_t generation) {
  // Adding one to the largest value would wrap to 0, which require_generation refuses as a
  // generation.
  if (generation == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(generation_exhausted());
  return generation + 1;
}

common::Result<std::uint64_t, VpnError> require_generation(std::uint64_t generation) {
  if (generation == 0) return std::unexpected(VpnError::config("Home policy generation must be nonzero"));
  return generation;
}

// Works on a copy, so the given policy stays as it was on failure. The new networks and the new
// generation are validated together before the copy is handed out.
common::Result<config::HostHomePolicy, VpnError> next_generation(const config::HostHomePolicy& policy,
                                                                 std::vector<IpNetwork> networks) {
  auto generation = next_generation(policy.generation);
  if (!generation) return std::unexpected(std::move(generation.error()));
  config::HostHomePolicy next = policy;
  next.approved_networks = std::move(networks);
  next.generation = *generation;
  if (auto ok = config::validate_approved_networks(next); !ok) return std::unexpected(std::move(ok.error()));
  return next;
}

// Judges one network on its own; overlaps between approved networks are not looked at here.
common::Result<void, VpnError> validate_approved_network(const IpNetwork& network) {
  if (!network.is_canonical() || network.prefix_length == 0) {
    return std::unexpected(VpnError::config("Home approved network is not a canonical bounded route"));
  }
  if (intersects_any(network, reserved_address_space())) {
    return std::unexpected(VpnError::config("Home approved network overlaps reserved address space"));
  }
  if (intersects_any(network, vpn_address_space())) {
    return std::unexpected(VpnError::config("Home approved network overlaps the VPN address space"));
  }
  // A network of exactly the limit passes: an IPv4 /8 holds 2^24 addresses and is accepted, a /7
  // is not. For IPv6 the widest is a /32.
  Size128 limit = network.is_ipv4() ? Size128{1} << 24 : Size128{1} << 96;
  if (address_count(network) > limit) return std::unexpected(VpnError::config("Home approved network is wider than a home network"));
  return {};
}

common::Result<void, VpnError> validate_strict_resolver(const config::SocketAddress& resolver, bool loopback_accepted) {
  const IpAddress& a = resolver.address;
  bool usable = resolver.port != 0 && !a.is_unspecified() && !a.is_multicast() && (!a.is_loopback() || loopback_accepted);
  if (!usable) return std::unexpected(VpnError::config("Home resolver address requires explicit valid scope"));
  return {};
}

// Milder than validate_route_list: duplicates and overlaps pass, since they change nothing when
// the list is only tested for intersection.
common::Result<void, VpnError> validate_current_networks(std::span<const IpNetwork> networks) {
  if (networks.size() > 64) return std::unexpected(VpnError::protocol("current networks exceed the route limit"));
  for (const IpNetwork& n : networks) {
    if (!n.is_canonical() || n.is_default()) {
      return std::unexpected(VpnError::protocol("current networks contain a noncanonical or default route"));
    }
  }
  return {};
}

namespace {

bool contains_endpoint(const IpNetwork& route, const HomeClientContext& client) {
  auto in = [&](const IpAddress& a) { return route.contains(a); };
  return std::ranges::any_of(client.transport_endpoints, in) || std::ranges::any_of(client.peer_endpoints, in);
}

}  // namespace

common::Result<void, VpnError> check_against_client(const config::HostHomePolicy& policy, const HomeClientContext& client) {
  // Comes first because a default route among the current networks would overlap every approved
  // network of its family and hide the real cause.
  if (auto ok = validate_current_networks(client.current_networks); !ok) return ok;
  for (const IpNetwork& network : policy.approved_networks) {
    if (auto ok = validate_approved_network(network); !ok) return ok;
    if (intersects_any(network, client.current_networks)) {
      return std::unexpected(VpnError::config("Home approved network overlaps the client's current network"));
    }
    if (contains_endpoint(network, client)) {
      return std::unexpected(VpnError::config("Home approved network contains a protected transport endpoint"));
    }
  }
  return {};
}

common::Result<void, VpnError> check_client_overlap(const AdmittedHomePolicy& policy, const HomeClientContext& client) {
  if (auto ok = validate_current_networks(client.current_networks); !ok) return ok;
  for (const IpNetwork& n : client.current_networks) {
    if (intersects_any(n, vpn_address_space())) {
      return std::unexpected(VpnError::protocol("current network overlaps the Home tunnel address space"));
    }
  }
  if (any_virtual_endpoint(policy, client.transport_endpoints, client.peer_endpoints)) {
    return std::unexpected(VpnError::protocol("Home virtual DNS endpoint collides with a current endpoint"));
  }
  // The routes of internet mode are defaults, which contain every endpoint, so the checks below
  // make sense only for home-only routes.
  if (policy.mode == config::HomeConnectionMode::HomeInternet) return {};
  // The virtual DNS hosts left out here were already compared with the client's endpoints and
  // networks above.
  const std::vector<IpNetwork> scope = home_only_scope(policy);
  for (const IpNetwork& route : scope) {
    if (intersects_any(route, client.current_networks)) return std::unexpected(VpnError::home_route_overlap());
    if (contains_endpoint(route, client)) {
      return std::unexpected(VpnError::protocol("Home route captures a protected transport endpoint"));
    }
  }
  if (policy.dns_kind == HomeDnsPolicy::CurrentNetwork) {
    for (const IpAddress& server : client.dns_servers) {
      if (std::ranges::any_of(scope, [&](const IpNetwork& r) { return r.contains(server); })) {
        return std::unexpected(VpnError::protocol("Home route captures a current-network DNS server"));
      }
    }
  }
  return {};
}

}  // namespace mesh_vpn::home_policy
