#include "mesh_vpn/config/app_config.h"

#include <fmt/format.h>

#include "common/result.h"
#include "common/toml/network.h"
#include "common/toml/read.h"
#include "common/toml/record.h"
#include "common/utf8.h"
#include "mesh_vpn/config/toml_fields.h"

namespace mesh_vpn::config {

using common::ip_network::IpNetwork;

namespace toml = common::toml;
using toml::ReadError;
using toml::Value;

namespace {

constexpr std::string_view kModes[] = {"client", "gateway"};
static_assert(std::size(kModes) == static_cast<std::size_t>(VpnMode::Gateway) + 1);
constexpr std::string_view kForwardings[] = {"userspace", "kernel"};
static_assert(std::size(kForwardings) == static_cast<std::size_t>(HostForwarding::Kernel) + 1);
constexpr std::string_view kAccessModes[] = {"lan_only", "internet"};
static_assert(std::size(kAccessModes) == static_cast<std::size_t>(HostAccessMode::Internet) + 1);

using Read = common::Result<void, ReadError>;

common::Result<common::uuid::Uuid, ReadError> read_uuid(const Value& v) {
  if (v.kind != Value::Kind::String) return std::unexpected(toml::invalid_type(v, "a formatted UUID string"));
  auto id = common::uuid::parse(v.string);
  if (!id) return std::unexpected(ReadError::at(v.position, id.error()));
  return *id;
}

constexpr toml::Member<VpnManagementAdministrator> kAdministratorMembers[] = {
    {"signing_identity", true, toml::read_field<&VpnManagementAdministrator::signing_identity>,
     toml::write_field<&VpnManagementAdministrator::signing_identity>},
    {"transport_identity", true, toml::read_field<&VpnManagementAdministrator::transport_identity>,
     toml::write_field<&VpnManagementAdministrator::transport_identity>},
};
constexpr toml::RecordTable<VpnManagementAdministrator> kAdministrator{"VpnManagementAdministrator",
                                                                       kAdministratorMembers};

constexpr toml::Member<VpnHostManagementConfig> kManagementMembers[] = {
    {"host_identity", true, toml::read_field<&VpnHostManagementConfig::host_identity>,
     toml::write_field<&VpnHostManagementConfig::host_identity>},
    {"administrators", true,
     [](VpnHostManagementConfig& m, const Value& v) {
       return assign(m.administrators, read_sequence<VpnManagementAdministrator>(v, [](const Value& e) {
                       return toml::read_table(e, kAdministrator);
                     }));
     },
     [](const VpnHostManagementConfig& m, toml::Writer& w, std::size_t table, std::string_view key) -> WriteResult {
       if (m.administrators.empty()) {
         w.line(table, key, "[]");
         return {};
       }
       for (const auto& a : m.administrators) {
         if (auto r = toml::write_table(a, w, w.open_array_entry(table, key), kAdministrator); !r) return r;
       }
       return {};
     }},
};
constexpr toml::RecordTable<VpnHostManagementConfig> kManagement{"VpnHostManagementConfig", kManagementMembers};

constexpr toml::Member<OstrevaneHostConfig> kOstrevaneMembers[] = {
    {"host_id", true, [](OstrevaneHostConfig& o, const Value& v) { return assign(o.host_id, read_uuid(v)); },
     [](const OstrevaneHostConfig& o, toml::Writer& w, std::size_t table, std::string_view key) -> WriteResult {
       w.line(table, key, toml::quote(common::uuid::to_string(o.host_id)));
       return {};
     }},
    {"display_name", true, toml::read_field<&OstrevaneHostConfig::display_name>,
     toml::write_field<&OstrevaneHostConfig::display_name>},
};
constexpr toml::RecordTable<OstrevaneHostConfig> kOstrevane{"OstrevaneHostConfig", kOstrevaneMembers};

constexpr toml::Member<AppConfig> kAppMembers[] = {
    {"management", false, toml::read_nested<&AppConfig::management>, toml::write_nested<&AppConfig::management>},
    {"mode", true, toml::read_word_field<&AppConfig::mode, kModes>, toml::write_word_field<&AppConfig::mode, kModes>},
    {"host_forwarding", false, toml::read_word_field<&AppConfig::host_forwarding, kForwardings>,
     toml::write_word_field<&AppConfig::host_forwarding, kForwardings>},
    {"dns_servers", false, [](AppConfig& c, const Value& v) { return assign(c.dns_servers, toml::read_addresses(v)); },
     [](const AppConfig& c, toml::Writer& w, std::size_t table, std::string_view key) -> WriteResult {
       if (!c.dns_servers.empty()) w.line(table, key, toml::addresses_array(c.dns_servers));
       return {};
     }},
    {"host_access", false, toml::read_word_field<&AppConfig::host_access, kAccessModes>,
     toml::write_word_field<&AppConfig::host_access, kAccessModes>},
    {"identity_path", true,
     [](AppConfig& c, const Value& v) -> Read {
       auto path = toml::read_string(v, "path string");
       if (!path) return std::unexpected(path.error());
       // The system calls would end the path at a NUL byte: it could name another file.
       if (path->empty()) return std::unexpected(ReadError::at(v.position, "identity_path must name a file"));
       if (path->find('\0') != std::string::npos) {
         return std::unexpected(ReadError::at(v.position, "identity_path must not contain a NUL character"));
       }
       c.identity_path = *path;
       return {};
     },
     [](const AppConfig& c, toml::Writer& w, std::size_t table, std::string_view key) -> WriteResult {
       const std::string& path = c.identity_path.native();
       if (!common::utf8::is_valid(path)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
       w.line(table, key, toml::quote(path));
       return {};
     }},
    {"interface_name", true, toml::read_field<&AppConfig::interface_name>, toml::write_field<&AppConfig::interface_name>},
    {"mtu", true, toml::read_field<&AppConfig::mtu>, toml::write_field<&AppConfig::mtu>},
    {"gateway_identity", false, toml::read_field<&AppConfig::gateway_identity>,
     toml::write_field<&AppConfig::gateway_identity>},
    {"routes", true, [](AppConfig& c, const Value& v) { return assign(c.routes, toml::read_networks(v)); },
     [](const AppConfig& c, toml::Writer& w, std::size_t table, std::string_view key) -> WriteResult {
       w.line(table, key, toml::networks_array(c.routes));
       return {};
     }},
    {"whitelist_enabled", false, toml::read_field<&AppConfig::whitelist_enabled>,
     toml::write_field<&AppConfig::whitelist_enabled>},
    {"whitelist", false, toml::read_field<&AppConfig::whitelist>,
     [](const AppConfig& c, toml::Writer& w, std::size_t table, std::string_view key) -> WriteResult {
       std::vector<std::string> entries;
       for (const auto& e : c.whitelist) {
         if (!common::utf8::is_valid(e)) return std::unexpected(std::string("an error occurred when writing a value"));
         entries.push_back(toml::quote(e));
       }
       w.line(table, key, toml::array(entries));
       return {};
     }},
    {"password_required", false, toml::read_field<&AppConfig::password_required>,
     [](const AppConfig& c, toml::Writer& w, std::size_t table, std::string_view key) -> WriteResult {
       if (c.password_required) w.line(table, key, "true");
       return {};
     }},
    {"home_client", false, toml::read_nested<&AppConfig::home_client>, toml::write_nested<&AppConfig::home_client>},
    {"home_host", false, toml::read_nested<&AppConfig::home_host>, toml::write_nested<&AppConfig::home_host>},
    {"ostrevane", false, toml::read_nested<&AppConfig::ostrevane>, toml::write_nested<&AppConfig::ostrevane>},
};
constexpr toml::RecordTable<AppConfig> kApp{"AppConfig", kAppMembers};

}  // namespace

common::Result<VpnHostManagementConfig, ReadError> VpnHostManagementConfig::read_toml(const Value& v) {
  return toml::read_table(v, kManagement);
}

WriteResult VpnHostManagementConfig::write_toml(toml::Writer& w, std::size_t table) const {
  return toml::write_table(*this, w, table, kManagement);
}

common::Result<OstrevaneHostConfig, ReadError> OstrevaneHostConfig::read_toml(const Value& v) {
  return toml::read_table(v, kOstrevane);
}

WriteResult OstrevaneHostConfig::write_toml(toml::Writer& w, std::size_t table) const {
  return toml::write_table(*this, w, table, kOstrevane);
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

common::Result<AppConfig, ReadError> AppConfig::read_toml(const Value& root) { return toml::read_table(root, kApp); }

common::Result<AppConfig, std::string> AppConfig::read_toml_text(std::string_view text) {
  auto doc = toml::parse(text);
  if (!doc) return std::unexpected(toml::render(doc.error(), text));
  auto config = read_toml(doc->root);
  if (!config) return std::unexpected(toml::render(config.error(), text));
  return *config;
}

WriteResult AppConfig::write_toml(toml::Writer& w, std::size_t table) const {
  return toml::write_table(*this, w, table, kApp);
}

common::Result<std::string, std::string> render_app_config(const AppConfig& config) {
  toml::Writer w;
  if (auto r = config.write_toml(w, toml::Writer::kRoot); !r) return std::unexpected(r.error());
  return w.render();
}

}  // namespace mesh_vpn::config
