#include "ostrevane_host/dns_settings.h"

#include <array>

#include "common/toml/read.h"
#include "common/toml/value.h"
#include "common/toml/write.h"
#include "mesh_vpn/config/toml_fields.h"
#include "ostrevane_host/host_files.h"
#include "ostrevane_host/host_name.h"

namespace ostrevane_host::dns_settings {
namespace {

namespace toml = common::toml;
using mesh_vpn::config::HostAccessMode;

constexpr toml::Field kFields[] = {
    {"dns_servers", true}, {"host_access", false}, {"host_name", false}, {"home_network", false}};
constexpr std::array<std::string_view, 2> kAccessWords = {"lan_only", "internet"};

// The file's text: nullopt when it does not exist; the private-file and UTF-8 failures.
std::expected<std::optional<std::string>, common::Error> read_text(const DnsSettingsStore& store) {
  return host_files::read_private_text(store.path, kSizeLimit);
}

}  // namespace

std::expected<Settings, std::string> deserialize(std::string_view text) {
  auto document = toml::parse(text);
  if (!document) return std::unexpected(toml::render(document.error(), text));
  Settings s;
  auto read = toml::read_record(document->root, {"Settings", kFields},
                                [&](std::size_t i, const toml::Value& v) -> std::expected<void, toml::ReadError> {
                                  switch (i) {
                                    case 0: return mesh_vpn::config::assign(s.dns_servers, mesh_vpn::config::read_addresses(v));
                                    case 1: {
                                      HostAccessMode mode{};
                                      auto r = mesh_vpn::config::assign_word(mode, v, kAccessWords);
                                      if (r) s.host_access = mode;
                                      return r;
                                    }
                                    case 2: return mesh_vpn::config::assign(s.host_name, toml::read_string(v));
                                    default:
                                      return mesh_vpn::config::assign(s.home_network,
                                                                      mesh_vpn::config::HostHomePolicy::read_toml(v));
                                  }
                                });
  if (!read) return std::unexpected(toml::render(read.error(), text));
  return s;
}

std::string serialize(const Settings& settings) {
  toml::Writer w;
  std::vector<std::string> servers;
  for (const auto& a : settings.dns_servers) servers.push_back(toml::quote(a.to_string()));
  w.line(toml::Writer::kRoot, "dns_servers", toml::array(servers));
  if (settings.host_access) {
    w.line(toml::Writer::kRoot, "host_access", toml::quote(kAccessWords[static_cast<std::size_t>(*settings.host_access)]));
  }
  if (settings.host_name) w.line(toml::Writer::kRoot, "host_name", toml::quote(*settings.host_name));
  if (settings.home_network) {
    // A record that holds only UTF-8 text cannot fail to be written.
    (void)settings.home_network->write_toml(w, w.open_table(toml::Writer::kRoot, "home_network"));
  }
  return w.render();
}

DnsSettingsStore load(const std::filesystem::path& config_directory) {
  return {config_directory / "dns.toml", config_directory};
}

std::expected<void, common::Error> load_dns_settings(const DnsSettingsStore& store, mesh_vpn::config::AppConfig& config) {
  auto text = read_text(store);
  if (!text) return std::unexpected(text.error());
  if (!*text) return {};
  auto settings = deserialize(**text);
  if (!settings) {
    return std::unexpected(common::Error("saved DNS settings are malformed").caused_by(common::Error(settings.error())));
  }
  auto copy = config;
  copy.dns_servers = settings->dns_servers;
  if (settings->host_access) copy.host_access = *settings->host_access;
  if (settings->home_network) copy.home_host = settings->home_network;
  if (settings->host_name) {
    if (auto named = host_name::set_display_name(copy, *settings->host_name); !named) return named;
  }
  if (auto valid = copy.validate(); !valid) return std::unexpected(host_files::from_vpn(valid.error()));
  config = std::move(copy);
  return {};
}

std::expected<void, common::Error> save_dns_settings(const DnsSettingsStore& store,
                                                     const mesh_vpn::config::AppConfig& config,
                                                     const std::optional<std::string>& host_name) {
  if (auto valid = config.validate(); !valid) return std::unexpected(host_files::from_vpn(valid.error()));
  if (auto current = host_files::read_private_file(store.path, kSizeLimit); !current) {
    return std::unexpected(current.error());
  }
  Settings settings{config.dns_servers, config.host_access, host_name, config.home_host};
  std::string text = serialize(settings);
  if (text.size() > kSizeLimit) return std::unexpected(common::Error(std::string(host_files::kTooLarge)));
  return host_files::replace_private_file(store.path, ".dns-", text);
}

std::expected<std::optional<std::string>, common::Error> read_private_toml(const DnsSettingsStore& store) {
  auto text = read_text(store);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  auto settings = deserialize(**text);
  if (!settings) return std::unexpected(common::Error(settings.error()));
  if (settings->host_name) {
    if (auto ok = host_name::check_host_name(*settings->host_name); !ok) return std::unexpected(ok.error());
  }
  return settings->host_name;
}

}  // namespace ostrevane_host::dns_settings
