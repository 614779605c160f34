#include "mesh_vpn/home_setup/detection.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/result.h"
#include "mesh_vpn/home_policy.h"

namespace mesh_vpn::home_setup {

using common::ip_network::IpAddress;

namespace {

using config::SocketAddress;

bool in_networks(const HomeInterfaceRecord& interface, const IpAddress& a) {
  return std::any_of(interface.connected_networks.begin(), interface.connected_networks.end(),
                     [&](const auto& n) { return n.contains(a); });
}

bool is_loopback(const IpAddress& a) {
  return a.is_v4() ? a.to_v4().to_bytes()[0] == 127 : a.is_loopback();
}

common::Result<const HomeInterfaceRecord*, VpnError> choose_requested(const std::vector<const HomeInterfaceRecord*>& eligible,
                                                                     const std::string& requested) {
  for (const auto* i : eligible) {
    if (i->system_name() == requested) return i;
  }
  std::vector<const HomeInterfaceRecord*> named;
  for (const auto* i : eligible) {
    if (i->display_name == requested) named.push_back(i);
  }
  if (named.size() == 1) return named.front();
  if (named.size() > 1) {
    return std::unexpected(VpnError::config(
        fmt::format("Several eligible home connections are named {}; choose one by its system name", requested)));
  }
  return std::unexpected(VpnError::config(fmt::format("Network interface {} is not an eligible home connection", requested)));
}

common::Result<const HomeInterfaceRecord*, VpnError> choose_automatically(
    const std::vector<const HomeInterfaceRecord*>& eligible, const HomeNetworkInventory& inventory,
    std::span<const IpAddress> overrides, platform::network_interfaces::InterfaceLister& lister) {
  if (eligible.empty()) return std::unexpected(VpnError::config("No active physical home connection is available"));
  if (eligible.size() == 1) return eligible.front();
  auto owns_resolver = [&](const HomeInterfaceRecord* i) {
    if (!overrides.empty()) {
      return std::any_of(overrides.begin(), overrides.end(), [&](const auto& a) { return in_networks(*i, a); });
    }
    return resolver_of_interface(inventory.resolvers, *i).has_value();
  };
  const HomeInterfaceRecord* owner = nullptr;
  bool second_owner = false;
  for (const auto* i : eligible) {
    if (!owns_resolver(i)) continue;
    if (owner == nullptr) {
      owner = i;
    } else {
      second_owner = true;
      break;
    }
  }
  if (owner != nullptr && !second_owner) return owner;
  if (auto name = lister.default_interface()) {
    for (const auto* i : eligible) {
      if (i->system_name() == *name) return i;
    }
  }
  std::vector<std::string> names;
  for (const auto* i : eligible) names.push_back(i->display_name);
  return std::unexpected(VpnError::config(fmt::format(
      "The home connection could not be detected automatically ({}). Open Home network in the host administration "
      "page to choose a connection",
      fmt::join(names, ", "))));
}

}  // namespace

common::Result<const HomeInterfaceRecord*, HomeSetupError> find_interface(std::span<const HomeInterfaceRecord> interfaces,
                                                                         const std::string& system_name) {
  auto it = std::lower_bound(interfaces.begin(), interfaces.end(), system_name,
                             [](const HomeInterfaceRecord& r, const std::string& name) { return r.system_name() < name; });
  if (it == interfaces.end() || it->system_name() != system_name) {
    return std::unexpected(HomeSetupError(HomeSetupError::Kind::SelectedAbsent));
  }
  return &*it;
}

common::Result<SocketAddress, VpnError> resolver_of_interface(std::span<const HomeResolverRecord> resolvers,
                                                             const HomeInterfaceRecord& interface) {
  auto on_interface = [&](const HomeResolverRecord& r) { return r.interface_name == interface.system_name(); };
  auto in_home = [&](const HomeResolverRecord& r) { return in_networks(interface, r.address.address); };
  for (const auto& pass : {+[](bool own, bool home) { return own && home; }, +[](bool own, bool) { return own; },
                           +[](bool, bool home) { return home; }}) {
    for (const auto& r : resolvers) {
      if (!r.skip && pass(on_interface(r), in_home(r))) return r.address;
    }
  }
  return std::unexpected(VpnError::config(fmt::format(
      "No DNS resolver belongs to the home connection {}; run the installation again with --dns-server set to the "
      "DNS server of your home network (usually your router)",
      interface.display_name)));
}

common::Result<config::HostHomePolicy, VpnError> detect_home_connection(
    const std::string& display_name, const std::optional<std::string>& requested_interface,
    std::span<const IpAddress> dns_overrides, bool allow_home_internet, const HomeNetworkInventory& inventory,
    platform::network_interfaces::InterfaceLister& lister) {
  std::vector<const HomeInterfaceRecord*> eligible;
  for (const auto& i : inventory.interfaces) {
    if (i.eligible) eligible.push_back(&i);
  }
  auto chosen = requested_interface ? choose_requested(eligible, *requested_interface)
                                    : choose_automatically(eligible, inventory, dns_overrides, lister);
  if (!chosen) return std::unexpected(chosen.error());
  const HomeInterfaceRecord& interface = **chosen;

  SocketAddress resolver;
  bool loopback_accepted = false;
  if (dns_overrides.empty()) {
    auto found = resolver_of_interface(inventory.resolvers, interface);
    if (!found) return std::unexpected(found.error());
    resolver = *found;
  } else {
    resolver = SocketAddress{dns_overrides.front(), 53};
    loopback_accepted = is_loopback(dns_overrides.front());
  }

  auto confirmed = find_interface(inventory.interfaces, interface.system_name());
  if (!confirmed) return std::unexpected(setup_error(confirmed.error()));
  if (!((*confirmed)->selection == interface.selection)) {
    return std::unexpected(setup_error(HomeSetupError(HomeSetupError::Kind::IdentityChanged)));
  }
  if (!(*confirmed)->eligible) return std::unexpected(setup_error(HomeSetupError(HomeSetupError::Kind::SelectedAbsent)));

  // A new policy: generation 1, checked as every stored Home policy is.
  config::HostHomePolicy policy;
  policy.display_name = display_name;
  policy.generation = 1;
  policy.selected_interface = interface.selection;
  policy.approved_networks = interface.connected_networks;
  policy.allow_home_internet = allow_home_internet;
  policy.strict_resolver = resolver;
  policy.loopback_resolver_explicitly_accepted = loopback_accepted;
  if (auto valid = config::validate_approved_networks(policy); !valid) {
    return std::unexpected(
        setup_error(HomeSetupError(HomeSetupError::Kind::InvalidPolicy, valid.error().text())));
  }
  return policy;
}

common::Result<config::HostHomePolicy, VpnError> refresh_home_connection(
    const std::optional<config::HostHomePolicy>& saved, const std::string& display_name,
    std::span<const IpAddress> dns_overrides, bool allow_home_internet,
    platform::network_interfaces::InterfaceLister& lister) {
  auto inventory = network_inventory(lister);
  if (!inventory) return std::unexpected(setup_error(inventory.error()));
  std::optional<std::string> requested;
  if (saved) {
    auto found = find_interface(inventory->interfaces, saved->selected_interface.name());
    if (found && (*found)->eligible) requested = saved->selected_interface.name();
  }
  auto policy = detect_home_connection(display_name, requested, dns_overrides, allow_home_internet, *inventory, lister);
  if (!policy || !saved) return policy;
  return carry_generation(*saved, std::move(*policy));
}

common::Result<config::HostHomePolicy, VpnError> carry_generation(const config::HostHomePolicy& saved,
                                                                  config::HostHomePolicy selected) {
  auto same = [](const config::HostHomePolicy& a, const config::HostHomePolicy& b) {
    return a.allow_home_internet == b.allow_home_internet &&
           a.loopback_resolver_explicitly_accepted == b.loopback_resolver_explicitly_accepted &&
           a.display_name == b.display_name && a.selected_interface == b.selected_interface &&
           a.approved_networks == b.approved_networks && a.strict_resolver == b.strict_resolver;
  };
  if (same(selected, saved)) {
    selected.generation = saved.generation;
    return selected;
  }
  // The selected policy, carried on from the saved generation.
  selected.generation = saved.generation;
  std::vector<common::ip_network::IpNetwork> networks = selected.approved_networks;
  return home_policy::next_generation(selected, std::move(networks));
}

common::Result<void, HomeSetupError> check_home_connection(const config::HostHomePolicy& policy,
                                                          std::span<const HomeInterfaceRecord> interfaces) {
  if (auto valid = config::validate_approved_networks(policy); !valid) {
    return std::unexpected(HomeSetupError(HomeSetupError::Kind::InvalidPolicy, valid.error().text()));
  }
  auto found = find_interface(interfaces, policy.selected_interface.name());
  if (!found) return std::unexpected(found.error());
  const HomeInterfaceRecord& interface = **found;
  if (!(interface.selection == policy.selected_interface)) {
    return std::unexpected(HomeSetupError(HomeSetupError::Kind::IdentityChanged));
  }
  const auto& current = interface.connected_networks;
  std::size_t approved_and_connected = 0;
  for (const auto& n : policy.approved_networks) {
    if (std::binary_search(current.begin(), current.end(), n, network_less)) ++approved_and_connected;
  }
  if (!current.empty() && approved_and_connected != current.size()) {
    return std::unexpected(HomeSetupError(HomeSetupError::Kind::NetworksChanged));
  }
  if (current.size() == policy.approved_networks.size() && interface.eligible) return {};
  return std::unexpected(HomeSetupError(HomeSetupError::Kind::NotYetConnected));
}

common::Result<std::vector<HomeInterfaceRecord>, VpnError> list_home_interfaces(
    platform::network_interfaces::InterfaceLister& lister) {
  auto inventory = network_inventory(lister);
  if (!inventory) return std::unexpected(setup_error(inventory.error()));
  return std::move(inventory->interfaces);
}

common::Result<config::HostHomePolicy, VpnError> select_home_connection(
    const std::string& display_name, const std::optional<std::string>& requested_interface,
    std::span<const IpAddress> dns_overrides, bool allow_home_internet,
    platform::network_interfaces::InterfaceLister& lister) {
  auto inventory = network_inventory(lister);
  if (!inventory) return std::unexpected(setup_error(inventory.error()));
  return detect_home_connection(display_name, requested_interface, dns_overrides, allow_home_internet, *inventory,
                                lister);
}

}  // namespace mesh_vpn::home_setup
