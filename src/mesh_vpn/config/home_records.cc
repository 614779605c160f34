#include "mesh_vpn/config/home_records.h"

#include <fmt/format.h>

#include "common/toml/read.h"
#include "mesh_vpn/config/toml_fields.h"

namespace mesh_vpn::config {
namespace toml = common::toml;
using toml::ReadError;
using toml::Value;

namespace {

constexpr std::string_view kConnectionModes[] = {"home_only", "home_internet"};
constexpr std::string_view kAccessWords[] = {"paired", "password"};
constexpr std::string_view kVisibilityWords[] = {"visible", "hidden"};

constexpr toml::Field kPolicyFields[] = {
    {"display_name", true},        {"generation", true},      {"selected_interface", true},
    {"approved_networks", true},   {"allow_home_internet", true}, {"strict_resolver", true},
    {"loopback_resolver_explicitly_accepted", false},
};
constexpr toml::Field kProfileFields[] = {
    {"requested_mode", false}, {"dns_preferences", false}, {"access", false}, {"sharing_visibility", false}};
constexpr toml::Field kDnsFields[] = {{"home_only_strict", false}, {"home_internet_strict", false}};

// One form of the untagged selection: a table with exactly `name` and `second`, both present.
template <typename ReadSecond>
bool read_form(const Value& v, std::string_view second, std::string& name, ReadSecond read_second) {
  if (!v.is_table()) return false;
  bool has_name = false;
  bool has_second = false;
  for (const auto& entry : v.table) {
    if (entry.key == "name") {
      if (entry.value.kind != Value::Kind::String) return false;
      name = entry.value.string;
      has_name = true;
    } else if (entry.key == second) {
      if (!read_second(entry.value)) return false;
      has_second = true;
    } else {
      return false;
    }
  }
  return has_name && has_second;
}

bool is_interface_name(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

// A GUID in braces, 8-4-4-4-12 hexadecimal digits in either case.
bool is_braced_guid(std::string_view name) {
  if (name.size() != 38 || name.front() != '{' || name.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    char c = name[i];
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

const std::string& HomeInterfaceSelection::name() const {
  return std::visit([](const auto& f) -> const std::string& { return f.name; }, form);
}

std::expected<HomeInterfaceSelection, ReadError> HomeInterfaceSelection::read_toml(const Value& v) {
  Hardware hardware;
  bool is_hardware = read_form(v, "hardware_address", hardware.name, [&](const Value& a) {
    if (!a.is_array() || a.array.size() != 6) return false;
    for (std::size_t i = 0; i < 6; ++i) {
      const Value& e = a.array[i];
      if (e.kind != Value::Kind::Integer || e.integer.negative || e.integer.magnitude > 255) return false;
      hardware.hardware_address[i] = static_cast<std::uint8_t>(e.integer.magnitude);
    }
    return true;
  });
  if (is_hardware) return HomeInterfaceSelection{std::move(hardware)};
  Android android;
  bool is_android = read_form(v, "android_network", android.name, [&](const Value& n) {
    if (n.kind != Value::Kind::Integer || n.integer.negative || n.integer.magnitude == 0) return false;
    android.android_network = n.integer.magnitude;
    return true;
  });
  if (is_android) return HomeInterfaceSelection{std::move(android)};
  return std::unexpected(
      ReadError::at(v.position, "data did not match any variant of untagged enum HomeInterfaceSelection"));
}

WriteResult HomeInterfaceSelection::write_toml(toml::Writer& w, std::size_t table) const {
  if (auto r = write_text(w, table, "name", name()); !r) return r;
  if (const auto* hardware = std::get_if<Hardware>(&form)) {
    std::vector<std::string> bytes;
    for (auto b : hardware->hardware_address) bytes.push_back(fmt::format("{}", b));
    w.line(table, "hardware_address", toml::array(bytes));
  } else {
    w.line(table, "android_network", fmt::format("{}", std::get<Android>(form).android_network));
  }
  return {};
}

std::expected<void, VpnError> HomeInterfaceSelection::validate() const {
  if (!is_interface_name(name()) && !is_braced_guid(name())) {
    return std::unexpected(VpnError::config("Home interface name is invalid"));
  }
  if (std::holds_alternative<Android>(form)) {
    return std::unexpected(VpnError::config("Android network selection requires the Android host runtime"));
  }
  const auto& address = std::get<Hardware>(form).hardware_address;
  bool all_zero = true;
  for (auto b : address) all_zero = all_zero && b == 0;
  if (all_zero || (address[0] & 1) != 0) {
    return std::unexpected(VpnError::config("Home interface hardware address is invalid"));
  }
  return {};
}

std::expected<HostHomePolicy, ReadError> HostHomePolicy::read_toml(const Value& v) {
  HostHomePolicy p;
  auto r = toml::read_record(v, {"HostHomePolicy", kPolicyFields}, [&](std::size_t i, const Value& f) -> std::expected<void, ReadError> {
    switch (i) {
      case 0: return assign(p.display_name, toml::read_string(f));
      case 1: return assign(p.generation, toml::read_nonzero_u64(f));
      case 2: return assign(p.selected_interface, HomeInterfaceSelection::read_toml(f));
      case 3: return assign(p.approved_networks, read_networks(f));
      case 4: return assign(p.allow_home_internet, toml::read_bool(f));
      case 5: return assign(p.strict_resolver, read_socket_address(f));
      default: return assign(p.loopback_resolver_explicitly_accepted, toml::read_bool(f));
    }
  });
  if (!r) return std::unexpected(r.error());
  return p;
}

WriteResult HostHomePolicy::write_toml(toml::Writer& w, std::size_t table) const {
  if (auto r = write_text(w, table, "display_name", display_name); !r) return r;
  w.line(table, "generation", fmt::format("{}", generation));
  if (auto r = selected_interface.write_toml(w, w.open_table(table, "selected_interface")); !r) return r;
  w.line(table, "approved_networks", networks_array(approved_networks));
  w.line(table, "allow_home_internet", allow_home_internet ? "true" : "false");
  w.line(table, "strict_resolver", toml::quote(strict_resolver.to_string()));
  w.line(table, "loopback_resolver_explicitly_accepted", loopback_resolver_explicitly_accepted ? "true" : "false");
  return {};
}

std::expected<HomeDnsPreferences, ReadError> HomeDnsPreferences::read_toml(const Value& v) {
  HomeDnsPreferences p;
  auto r = toml::read_record(v, {"HomeDnsPreferences", kDnsFields}, [&](std::size_t i, const Value& f) {
    return assign(i == 0 ? p.home_only_strict : p.home_internet_strict, toml::read_bool(f));
  });
  if (!r) return std::unexpected(r.error());
  return p;
}

WriteResult HomeDnsPreferences::write_toml(toml::Writer& w, std::size_t table) const {
  w.line(table, "home_only_strict", home_only_strict ? "true" : "false");
  w.line(table, "home_internet_strict", home_internet_strict ? "true" : "false");
  return {};
}

std::expected<HomeClientProfile, ReadError> HomeClientProfile::read_toml(const Value& v) {
  HomeClientProfile p;
  auto r = toml::read_record(v, {"HomeClientProfile", kProfileFields}, [&](std::size_t i, const Value& f) -> std::expected<void, ReadError> {
    switch (i) {
      case 0: return assign_word(p.requested_mode, f, kConnectionModes);
      case 1: return assign(p.dns_preferences, HomeDnsPreferences::read_toml(f));
      case 2: return assign_word(p.access, f, kAccessWords);
      default: return assign_word(p.sharing_visibility, f, kVisibilityWords);
    }
  });
  if (!r) return std::unexpected(r.error());
  return p;
}

WriteResult HomeClientProfile::write_toml(toml::Writer& w, std::size_t table) const {
  w.line(table, "requested_mode", toml::quote(kConnectionModes[static_cast<std::size_t>(requested_mode)]));
  if (auto r = dns_preferences.write_toml(w, w.open_table(table, "dns_preferences")); !r) return r;
  if (access == HomeClientAccess::Password) w.line(table, "access", toml::quote("password"));
  if (sharing_visibility == SharingVisibility::Hidden) w.line(table, "sharing_visibility", toml::quote("hidden"));
  return {};
}

}  // namespace mesh_vpn::config
