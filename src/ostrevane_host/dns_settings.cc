/*
 * Keeps the DNS settings, host access, host name and home network in a private TOML file and moves
 * them to and from the application's configuration. One member table drives both `deserialize` and
 * `serialize`, so the two directions share their keys. Loading merges the file into a
 * configuration, saving checks the configuration before replacing the file, and
 * `read_private_toml` fetches the host name alone.
 */
#include "ostrevane_host/dns_settings.h"

#include <array>

#include "common/result.h"
#include "common/toml/network.h"
#include "common/toml/record.h"
#include "common/toml/value.h"
#include "mesh_vpn/config/toml_fields.h"
#include "ostrevane_host/host_files.h"
#include "ostrevane_host/host_name.h"

namespace ostrevane_host::dns_settings {
namespace {

namespace toml = common::toml;
using mesh_vpn::config::HostAccessMode;

constexpr std::string_view kAccessWords[] = {"lan_only", "internet"};
// Stops the build when the words and the enumeration get out of step: two words require `Internet`
// to have the value 1.
static_assert(std::size(kAccessWords) == static_cast<std::size_t>(mesh_vpn::config::HostAccessMode::Internet) + 1);

constexpr toml::Member<Settings> kMembers[] = {
    {"dns_servers", true,
     [](Settings& s, const toml::Value& v) { return toml::assign(s.dns_servers, toml::read_addresses(v)); },
     [](const Settings& s, toml::Writer& w, std::size_t table, std::string_view key) -> toml::WriteResult {
       w.line(table, key, toml::addresses_array(s.dns_servers));
       return {};
     }},
    {"host_access", false, toml::read_word_field<&Settings::host_access, kAccessWords>,
     toml::write_word_field<&Settings::host_access, kAccessWords>},
    {"host_name", false, toml::read_field<&Settings::host_name>,
     [](const Settings& s, toml::Writer& w, std::size_t table, std::string_view key) -> toml::WriteResult {
       // An unset name writes no line at all, so it reads back as unset and not as an empty name.
       if (s.host_name) w.line(table, key, toml::quote(*s.host_name));
       return {};
     }},
    {"home_network", false, toml::read_nested<&Settings::home_network>, toml::write_nested<&Settings::home_network>},
};
constexpr toml::RecordTable<Settings> kSettings{"Settings", kMembers};

// The file's text: nullopt when it does not exist; the private-file and UTF-8 failures.
common::Result<std::optional<std::string>, common::Error> read_text(const DnsSettingsStore& store) {
  return host_files::read_private_text(store.path, kSizeLimit);
}

}  // namespace

// Syntax errors and wrong fields are found in separate steps, but both are rendered against `text`
// into one message.
common::Result<Settings, std::string> deserialize(std::string_view text) {
  auto document = toml::parse(text);
  if (!document) return std::unexpected(toml::render(document.error(), text));
  auto settings = toml::read_table(document->root, kSettings);
  if (!settings) return std::unexpected(toml::render(settings.error(), text));
  return *settings;
}

std::string serialize(const Settings& settings) {
  toml::Writer w;
  // A record that holds only UTF-8 text cannot fail to be written.
  (void)toml::write_table(settings, w, toml::Writer::kRoot, kSettings);
  return w.render();
}

// Only builds the paths; the file is first opened by the functions that take the store.
DnsSettingsStore load(const std::filesystem::path& config_directory) {
  return {config_directory / "dns.toml", config_directory};
}

common::Result<void, common::Error> load_dns_settings(const DnsSettingsStore& store, mesh_vpn::config::AppConfig& config) {
  auto text = read_text(store);
  if (!text) return std::unexpected(text.error());
  // The outer result tells a failed read, the inner optional a missing file, which is a success
  // that leaves `config` as it was.
  if (!*text) return {};
  auto settings = deserialize(**text);
  if (!settings) {
    return std::unexpected(common::Error("saved DNS settings are malformed").caused_by(common::Error(settings.error())));
  }
  // Changes go to a copy, so a host name that is refused at the end leaves `config` untouched. The
  // servers are replaced outright, while the other settings keep their current value when the file
  // lacks them.
  auto copy = config;
  copy.dns_servers = settings->dns_servers;
  if (settings->host_access) copy.host_access = *settings->host_access;
  if (settings->home_network) copy.home_host = settings->home_network;
  if (settings->host_name) {
    if (auto named = host_name::apply_display_name(copy, *settings->host_name); !named) return named;
  }
  config = std::move(copy);
  return {};
}

common::Result<void, common::Error> save_dns_settings(const DnsSettingsStore& store,
                                                     const mesh_vpn::config::AppConfig& config,
                                                     const std::optional<std::string>& host_name) {
  if (auto valid = config.validate(); !valid) return std::unexpected(host_files::from_vpn(valid.error()));
  // The contents are not used: the read only has to succeed, so a current file that fails it is
  // reported and not replaced.
  if (auto current = host_files::read_private_file(store.path, kSizeLimit); !current) {
    return std::unexpected(current.error());
  }
  // Filled by position, so the order here must follow the fields of `Settings`.
  Settings settings{config.dns_servers, config.host_access, host_name, config.home_host};
  std::string text = serialize(settings);
  // Reading uses the same limit, so a larger file could be saved but not loaded again. Nothing has
  // been written yet at this point.
  if (text.size() > kSizeLimit) return std::unexpected(common::Error(std::string(host_files::kTooLarge)));
  return host_files::replace_private_file(store.path, ".dns-", text);
}

// A missing file and a file without a host name both give nullopt. A name that is present is
// checked but not applied to any configuration.
common::Result<std::optional<std::string>, common::Error> read_private_toml(const DnsSettingsStore& store) {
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
