// AppConfig: the VPN configuration of one node (`mesh-vpn.toml`, and the host's
// `ostrevane-host.toml` in the same format), read strictly from TOML, written back in a fixed
// layout, and checked before every use.
//
//   auto config = AppConfig::load(path);          // read, parse, adjust, check_general
//   if (auto ok = config->validate(); !ok) ...    // the start check
//   auto text = render_app_config(*config);       // the file's text
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/toml/value.h"
#include "common/toml/write.h"
#include "common/uuid.h"
#include "mesh_vpn/config/home_records.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::config {

enum class VpnMode : std::uint8_t { Client, Gateway };
enum class HostForwarding : std::uint8_t { Userspace, Kernel };
enum class HostAccessMode : std::uint8_t { LanOnly, Internet };

struct VpnManagementAdministrator {
  std::string signing_identity;
  std::string transport_identity;
  friend bool operator==(const VpnManagementAdministrator&, const VpnManagementAdministrator&) = default;
};

// Remote management: read and written with the configuration, always refused on this host.
struct VpnHostManagementConfig {
  std::string host_identity;
  std::vector<VpnManagementAdministrator> administrators;

  static common::Result<VpnHostManagementConfig, common::toml::ReadError> read_toml(const common::toml::Value& v);
  WriteResult write_toml(common::toml::Writer& w, std::size_t table) const;
  friend bool operator==(const VpnHostManagementConfig&, const VpnHostManagementConfig&) = default;
};

// The host's registration: its identifier from the product website and its display name.
struct OstrevaneHostConfig {
  common::uuid::Uuid host_id{};
  std::string display_name;

  static common::Result<OstrevaneHostConfig, common::toml::ReadError> read_toml(const common::toml::Value& v);
  WriteResult write_toml(common::toml::Writer& w, std::size_t table) const;
  // Not empty, unchanged by trimming white space, at most 64 characters, no control character;
  // else "Ostrevane display name is invalid".
  static common::Result<void, VpnError> check_display_name(std::string_view name);
  friend bool operator==(const OstrevaneHostConfig&, const OstrevaneHostConfig&) = default;
};

struct AppConfig {
  std::optional<VpnHostManagementConfig> management;
  VpnMode mode = VpnMode::Client;
  std::optional<HostForwarding> host_forwarding;
  std::vector<common::ip_network::IpAddress> dns_servers;
  HostAccessMode host_access = HostAccessMode::Internet;
  std::filesystem::path identity_path;
  std::string interface_name;
  std::uint16_t mtu = 0;
  std::optional<std::string> gateway_identity;
  std::vector<common::ip_network::IpNetwork> routes;
  bool whitelist_enabled = false;
  std::vector<std::string> whitelist;
  bool password_required = false;
  std::optional<HomeClientProfile> home_client;
  std::optional<HostHomePolicy> home_host;
  std::optional<OstrevaneHostConfig> ostrevane;
  // Set by whoever starts a run, for that run only; never read from or written to a file.
  std::string start_password;
  std::optional<std::string> home_access_password;

  // The record used where no file exists yet.
  static AppConfig default_config();

  // Reads a document's root table. The error carries its key path and position.
  static common::Result<AppConfig, common::toml::ReadError> read_toml(const common::toml::Value& root);
  // Parses and reads a file's text; the error is the full display text with its position.
  static common::Result<AppConfig, std::string> read_toml_text(std::string_view text);
  WriteResult write_toml(common::toml::Writer& w, std::size_t table) const;

  // The largest configuration file read: "{path} exceeds its size limit" beyond it.
  static constexpr std::size_t kFileSizeLimit = 1 << 20;

  // Reads, parses and checks one configuration file.
  static common::Result<AppConfig, VpnError> load(const std::filesystem::path& path);
  common::Result<void, VpnError> check_general() const;
  common::Result<void, VpnError> validate() const;
  // No password when none is required, else the checked start password.
  common::Result<std::optional<std::string_view>, VpnError> gateway_password() const;
  // The allowed-device list as trimmed identity texts, blanks skipped, duplicates refused.
  static common::Result<std::vector<std::string>, VpnError> whitelist_identities(
      std::vector<std::string> entries);
  // "duplicate routes: {network}" for the first network met twice once host bits are cleared.
  static common::Result<void, VpnError> check_routes(
      const std::vector<common::ip_network::IpNetwork>& routes);
  // "invalid {label}: {error}" when the text is not an identity.
  static common::Result<void, VpnError> parse_identity_field(std::string_view text, std::string_view label);

  // Checks, renders, creates the parent directories and writes the file atomically.
  common::Result<void, VpnError> save(const std::filesystem::path& path) const;

  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// The configuration as the text of its file; the error is the writer's.
common::Result<std::string, std::string> render_app_config(const AppConfig& config);

// "Home display name is invalid" unless 1 to 48 bytes without control characters.
common::Result<void, VpnError> validate_home_display_name(std::string_view name);

}  // namespace mesh_vpn::config
