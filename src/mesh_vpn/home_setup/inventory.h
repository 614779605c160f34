// The home network inventory: the computer's physical interfaces with their connected networks
// and the resolvers configured on the eligible ones, as the home-connection detection reads it.
//
//   platform::network_interfaces::SystemInterfaceLister lister;
//   auto inventory = home_setup::network_inventory(lister);   // HomeSetupError 1 to 4 on bounds
//   bool eligible = inventory->interfaces[0].eligible;
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error_format.h"
#include "common/ip_network.h"
#include "common/result.h"
#include "mesh_vpn/config/home_records.h"
#include "mesh_vpn/error.h"
#include "platform/network_interfaces.h"

namespace mesh_vpn::home_setup {

class HomeSetupError {
 public:
  enum class Kind : std::uint8_t {
    InventoryFailed,
    TooManyInterfaces,
    AddressBound,
    NetworkBound,
    ResolverBound,
    SelectedAbsent,
    IdentityChanged,
    NetworksChanged,
    NotYetConnected,
    LoopbackConsent,
    ResolverSilent,
    ProbeTimeoutZero,
    InvalidPolicy,
  };
  explicit HomeSetupError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  std::string text() const;
  friend bool operator==(const HomeSetupError&, const HomeSetupError&) = default;

 private:
  Kind kind_;
  std::string text_;  // InventoryFailed and InvalidPolicy only
};

struct HomeInterfaceRecord {
  std::string display_name;
  std::vector<common::ip_network::IpNetwork> connected_networks;  // host bits cleared, sorted, distinct
  std::vector<common::ip_network::IpAddress> addresses;           // sorted, distinct
  config::HomeInterfaceSelection selection;
  bool eligible = false;

  const std::string& system_name() const { return selection.name(); }
};

struct HomeResolverRecord {
  std::optional<std::string> interface_name;
  mesh_vpn::config::SocketAddress address;
  bool skip = false;  // a loopback resolver is never chosen as the home resolver
};

struct HomeNetworkInventory {
  std::vector<HomeInterfaceRecord> interfaces;  // sorted by system name, at most 16
  std::vector<HomeResolverRecord> resolvers;    // at most 32
};

inline constexpr std::size_t kMaxInterfaces = 16;
inline constexpr std::size_t kMaxAddresses = 32;
inline constexpr std::size_t kMaxConnectedNetworks = 64;
inline constexpr std::size_t kMaxResolvers = 32;

// The physical interfaces of the lister's adapters (Ethernet or wireless, a device behind them,
// an individual non-zero hardware address) and the resolvers of the eligible ones.
common::Result<HomeNetworkInventory, HomeSetupError> network_inventory(platform::network_interfaces::InterfaceLister& lister);

// The usable unicast addresses of one adapter (neither unspecified, loopback, broadcast,
// link-local nor multicast, in a network that could be approved) and their networks, sorted and
// distinct, unbounded.
struct InterfaceAddresses {
  std::vector<common::ip_network::IpNetwork> networks;
  std::vector<common::ip_network::IpAddress> addresses;
};
InterfaceAddresses usable_interface_addresses(const platform::network_interfaces::Adapter& adapter);
// At most 32 addresses (AddressBound), then at most 64 networks (NetworkBound).
common::Result<InterfaceAddresses, HomeSetupError> bound_interface_addresses(InterfaceAddresses collected);

// The usable unicast addresses of one adapter and their networks, bounded.
common::Result<std::pair<std::vector<common::ip_network::IpNetwork>, std::vector<common::ip_network::IpAddress>>,
              HomeSetupError>
collect_interface_addresses(const platform::network_interfaces::Adapter& adapter);

// True when two networks of the same family share an address.
bool networks_overlap(std::span<const common::ip_network::IpNetwork> networks);

// The order of the inventory's resolvers (a stable sort): those that are not loopback first, then
// by socket address: IPv4 before IPv6, the address bytes in network order, the port, then (IPv6)
// the scope. The interface name is no key.
bool resolver_before(const HomeResolverRecord& a, const HomeResolverRecord& b);

// The distinct addresses of the usable inventory resolvers and the strict resolver, ascending.
std::vector<common::ip_network::IpAddress> upstream_resolvers(
    const std::optional<common::ip_network::IpAddress>& strict_resolver, std::span<const HomeResolverRecord> resolvers);

// "Home network setup failed: " and the error's text, as a configuration error.
VpnError setup_error(const HomeSetupError& error);
// "Home network needs review: " and the error's text, as a configuration error: a stored home
// connection that no longer matches the computer.
VpnError needs_review(HomeSetupError error);

// A lister's address as an IP address.
common::ip_network::IpAddress to_address(const platform::network_interfaces::AddressBytes& raw);

// The ordering of networks for sorting and searching: IPv4 first, then the address as an
// unsigned big-endian number, then the prefix length.
bool network_less(const common::ip_network::IpNetwork& a, const common::ip_network::IpNetwork& b);

}  // namespace mesh_vpn::home_setup

template <>
inline constexpr bool common::kFormatsAsText<mesh_vpn::home_setup::HomeSetupError> = true;
