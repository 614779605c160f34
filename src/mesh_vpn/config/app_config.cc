#include "mesh_vpn/config/app_config.h"

#include <fmt/format.h>

#include "common/toml/read.h"
#include "mesh_vpn/config/toml_fields.h"

namespace mesh_vpn::config {
namespace toml = common::toml;
using toml::ReadError;
using toml::Value;

namespace {

constexpr std::string_view kModes[] = {"client", "gateway"};
constexpr std::string_view kForwardings[] = {"userspace", "kernel"};
constexpr std::string_view kAccessModes[] = {"lan_only", "internet"};

constexpr toml::Field kAppFields[] = {
    {"management", false},        {"mode", true},          {"host_forwarding", false},   {"dns_servers", false},
    {"host_access", false},       {"identity_path", true}, {"interface_name", true},     {"mtu", true},
    {"gateway_identity", false},  {"routes", true},        {"whitelist_enabled", false}, {"whitelist", false},
    {"password_required", false}, {"home_client", false},  {"home_host", false},         {"ostrevane", false},
};
constexpr toml::Field kManagementFields[] = {{"host_identity", true}, {"administrators", true}};
constexpr toml::Field kAdministratorFields[] = {{"signing_identity", true}, {"transport_identity", true}};
constexpr toml::Field kOstrevaneFields[] = {{"host_id", true}, {"display_name", true}};

template <typename T>
std::expected<void, ReadError> assign_optional(std::optional<T>& target, std::expected<T, ReadError> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  target = std::move(*value);
  return {};
}

std::expected<VpnManagementAdministrator, ReadError> read_administrator(const Value& v) {
  VpnManagementAdministrator a;
  auto r = toml::read_record(v, {"VpnManagementAdministrator", kAdministratorFields}, [&](std::size_t i, const Value& f) {
    return assign(i == 0 ? a.signing_identity : a.transport_identity, toml::read_string(f));
  });
  if (!r) return std::unexpected(r.error());
  return a;
}

std::expected<common::uuid::Uuid, ReadError> read_uuid(const Value& v) {
  if (v.kind != Value::Kind::String) return std::unexpected(toml::invalid_type(v, "a formatted UUID string"));
  auto id = common::uuid::parse(v.string);
  if (!id) return std::unexpected(ReadError::at(v.position, id.error()));
  return *id;
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

std::expected<VpnHostManagementConfig, ReadError> VpnHostManagementConfig::read_toml(const Value& v) {
  VpnHostManagementConfig m;
  auto r = toml::read_record(v, {"VpnHostManagementConfig", kManagementFields}, [&](std::size_t i, const Value& f) {
    if (i == 0) return assign(m.host_identity, toml::read_string(f));
    return assign(m.administrators, read_sequence<VpnManagementAdministrator>(f, read_administrator));
  });
  if (!r) return std::unexpected(r.error());
  return m;
}

WriteResult VpnHostManagementConfig::write_toml(toml::Writer& w, std::size_t table) const {
  if (auto r = write_text(w, table, "host_identity", host_identity); !r) return r;
  if (administrators.empty()) {
    w.line(table, "administrators", "[]");
    return {};
  }
  for (const auto& a : administrators) {
    auto entry = w.open_array_entry(table, "administrators");
    if (auto r = write_text(w, entry, "signing_identity", a.signing_identity); !r) return r;
    if (auto r = write_text(w, entry, "transport_identity", a.transport_identity); !r) return r;
  }
  return {};
}

std::expected<OstrevaneHostConfig, ReadError> OstrevaneHostConfig::read_toml(const Value& v) {
  OstrevaneHostConfig o;
  auto r = toml::read_record(v, {"OstrevaneHostConfig", kOstrevaneFields}, [&](std::size_t i, const Value& f) {
    if (i == 0) return assign(o.host_id, read_uuid(f));
    return assign(o.display_name, toml::read_string(f));
  });
  if (!r) return std::unexpected(r.error());
  return o;
}

WriteResult OstrevaneHostConfig::write_toml(toml::Writer& w, std::size_t table) const {
  w.line(table, "host_id", toml::quote(common::uuid::to_string(host_id)));
  return write_text(w, table, "display_name", display_name);
}

AppConfig AppConfig::default_config() {
  AppConfig c;
  c.mode = VpnMode::Client;
  c.host_access = HostAccessMode::Internet;
  c.identity_path = "mesh-vpn.key";
  c.interface_name = "vantorlink";
  c.mtu = 1500;
  c.routes = {IpNetwork{boost::asio::ip::make_address("0.0.0.0"), 0}, IpNetwork{boost::asio::ip::make_address("::"), 0}};
  c.whitelist_enabled = true;
  return c;
}

std::expected<AppConfig, ReadError> AppConfig::read_toml(const Value& root) {
  AppConfig c;
  auto r = toml::read_record(root, {"AppConfig", kAppFields}, [&](std::size_t i, const Value& f) -> std::expected<void, ReadError> {
    switch (i) {
      case 0: return assign_optional(c.management, VpnHostManagementConfig::read_toml(f));
      case 1: return assign_word(c.mode, f, kModes);
      case 2: {
        HostForwarding forwarding{};
        if (auto w = assign_word(forwarding, f, kForwardings); !w) return w;
        c.host_forwarding = forwarding;
        return {};
      }
      case 3: return assign(c.dns_servers, read_addresses(f));
      case 4: return assign_word(c.host_access, f, kAccessModes);
      case 5: {
        auto path = toml::read_string(f, "path string");
        if (!path) return std::unexpected(path.error());
        c.identity_path = *path;
        return {};
      }
      case 6: return assign(c.interface_name, toml::read_string(f));
      case 7: {
        auto mtu = toml::read_unsigned(f, 65535, "u16");
        if (!mtu) return std::unexpected(mtu.error());
        c.mtu = static_cast<std::uint16_t>(*mtu);
        return {};
      }
      case 8: return assign_optional(c.gateway_identity, toml::read_string(f));
      case 9: return assign(c.routes, read_networks(f));
      case 10: return assign(c.whitelist_enabled, toml::read_bool(f));
      case 11:
        return assign(c.whitelist, toml::read_strings(f));
      case 12: return assign(c.password_required, toml::read_bool(f));
      case 13: return assign_optional(c.home_client, HomeClientProfile::read_toml(f));
      case 14: return assign_optional(c.home_host, HostHomePolicy::read_toml(f));
      default: return assign_optional(c.ostrevane, OstrevaneHostConfig::read_toml(f));
    }
  });
  if (!r) return std::unexpected(r.error());
  return c;
}

std::expected<AppConfig, std::string> AppConfig::read_toml_text(std::string_view text) {
  auto doc = toml::parse(text);
  if (!doc) return std::unexpected(toml::render(doc.error(), text));
  auto config = read_toml(doc->root);
  if (!config) return std::unexpected(toml::render(config.error(), text));
  return *config;
}

WriteResult AppConfig::write_toml(toml::Writer& w, std::size_t table) const {
  if (management) {
    if (auto r = management->write_toml(w, w.open_table(table, "management")); !r) return r;
  }
  w.line(table, "mode", toml::quote(kModes[static_cast<std::size_t>(mode)]));
  if (host_forwarding) w.line(table, "host_forwarding", toml::quote(kForwardings[static_cast<std::size_t>(*host_forwarding)]));
  if (!dns_servers.empty()) {
    std::vector<std::string> items;
    for (const auto& a : dns_servers) items.push_back(toml::quote(a.to_string()));
    w.line(table, "dns_servers", toml::array(items));
  }
  w.line(table, "host_access", toml::quote(kAccessModes[static_cast<std::size_t>(host_access)]));
  const std::string& path = identity_path.native();
  if (!toml::is_utf8(path)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  w.line(table, "identity_path", toml::quote(path));
  if (auto r = write_text(w, table, "interface_name", interface_name); !r) return r;
  w.line(table, "mtu", fmt::format("{}", mtu));
  if (gateway_identity) {
    if (auto r = write_text(w, table, "gateway_identity", *gateway_identity); !r) return r;
  }
  w.line(table, "routes", networks_array(routes));
  w.line(table, "whitelist_enabled", bool_text(whitelist_enabled));
  std::vector<std::string> entries;
  for (const auto& e : whitelist) {
    if (!toml::is_utf8(e)) return std::unexpected(std::string("an error occurred when writing a value"));
    entries.push_back(toml::quote(e));
  }
  w.line(table, "whitelist", toml::array(entries));
  if (password_required) w.line(table, "password_required", "true");
  if (home_client) {
    if (auto r = home_client->write_toml(w, w.open_table(table, "home_client")); !r) return r;
  }
  if (home_host) {
    if (auto r = home_host->write_toml(w, w.open_table(table, "home_host")); !r) return r;
  }
  if (ostrevane) {
    if (auto r = ostrevane->write_toml(w, w.open_table(table, "ostrevane")); !r) return r;
  }
  return {};
}

std::expected<std::string, std::string> render_app_config(const AppConfig& config) {
  toml::Writer w;
  if (auto r = config.write_toml(w, toml::Writer::kRoot); !r) return std::unexpected(r.error());
  return w.render();
}

}  // namespace mesh_vpn::config
