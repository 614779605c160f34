// The Home records of the VPN configuration: the host's Home policy (`home_host`), the client's
// Home profile (`home_client`) with its DNS preferences, and the selected home interface.
//
//   auto policy = HostHomePolicy::read_toml(value);      // strict: unknown keys refused
//   auto ok = policy->selected_interface.validate();      // `Config` errors
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <variant>
#include <vector>

#include "common/ip_network.h"
#include "common/result.h"
#include "common/toml/value.h"
#include "common/toml/write.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::config {

// The Home mode a client asks for and a host admits.
enum class HomeConnectionMode : std::uint8_t { HomeOnly, HomeInternet };
enum class HomeClientAccess : std::uint8_t { Paired, Password };
enum class SharingVisibility : std::uint8_t { Visible, Hidden };

// An IP address and port: "192.168.1.1:53", "[fd00::1]:53", "[fe80::1%3]:53" (the IPv6 scope
// is the address's scope identifier).
struct SocketAddress {
  common::ip_network::IpAddress address;
  std::uint16_t port = 0;
  static std::optional<SocketAddress> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

using common::toml::WriteResult;

struct HardwareInterface {
  std::string name;
  std::array<std::uint8_t, 6> hardware_address{};
  friend bool operator==(const HardwareInterface&, const HardwareInterface&) = default;
};
struct AndroidInterface {
  std::string name;
  std::uint64_t android_network = 1;
  friend bool operator==(const AndroidInterface&, const AndroidInterface&) = default;
};

// The home network interface a Home host serves: by hardware address, or by an Android network
// handle. The two forms carry no tag in the file; the keys tell them apart.
struct HomeInterfaceSelection {
  using Hardware = HardwareInterface;
  using Android = AndroidInterface;
  std::variant<Hardware, Android> form;

  const std::string& name() const;
  static common::Result<HomeInterfaceSelection, common::toml::ReadError> read_toml(const common::toml::Value& v);
  WriteResult write_toml(common::toml::Writer& w, std::size_t table) const;
  // The name rule, then the form: Android is refused on this host, a hardware address must be a
  // non-zero individual address.
  common::Result<void, VpnError> validate() const;
  friend bool operator==(const HomeInterfaceSelection&, const HomeInterfaceSelection&) = default;
};

struct HostHomePolicy {
  std::string display_name;
  std::uint64_t generation = 1;
  HomeInterfaceSelection selected_interface;
  std::vector<common::ip_network::IpNetwork> approved_networks;
  bool allow_home_internet = false;
  SocketAddress strict_resolver;
  bool loopback_resolver_explicitly_accepted = false;

  static common::Result<HostHomePolicy, common::toml::ReadError> read_toml(const common::toml::Value& v);
  WriteResult write_toml(common::toml::Writer& w, std::size_t table) const;
  friend bool operator==(const HostHomePolicy&, const HostHomePolicy&) = default;
};

inline constexpr std::size_t kMaxApprovedNetworks = 62;

// The host's Home policy check, in this order: the display name, the selected interface, the
// approved networks as a route list (`Protocol` "Home approved networks exceed the route limit",
// "... contain a noncanonical route", "... contain a default route", "... contain duplicate
// routes", "... contain overlapping routes"; at most 62), at least one, their total size (2^24
// IPv4 and 2^96 IPv6 addresses at most), then check_protected_endpoints_and_overlap.
common::Result<void, VpnError> validate_approved_networks(const HostHomePolicy& policy);
// The remaining rules of the host's Home policy: the strict resolver
// (home_policy::validate_strict_resolver), then each approved network against the reserved and
// VPN spaces (home_policy::check_against_client with no client).
common::Result<void, VpnError> check_protected_endpoints_and_overlap(const HostHomePolicy& policy);

struct HomeDnsPreferences {
  bool home_only_strict = true;
  bool home_internet_strict = true;

  static common::Result<HomeDnsPreferences, common::toml::ReadError> read_toml(const common::toml::Value& v);
  WriteResult write_toml(common::toml::Writer& w, std::size_t table) const;
  friend bool operator==(const HomeDnsPreferences&, const HomeDnsPreferences&) = default;
};

struct HomeClientProfile {
  HomeConnectionMode requested_mode = HomeConnectionMode::HomeOnly;
  HomeDnsPreferences dns_preferences;
  HomeClientAccess access = HomeClientAccess::Paired;
  SharingVisibility sharing_visibility = SharingVisibility::Visible;

  static common::Result<HomeClientProfile, common::toml::ReadError> read_toml(const common::toml::Value& v);
  WriteResult write_toml(common::toml::Writer& w, std::size_t table) const;
  friend bool operator==(const HomeClientProfile&, const HomeClientProfile&) = default;
};

}  // namespace mesh_vpn::config
