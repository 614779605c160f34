// The host start preparation: everything a host start does before it serves anything, in one
// blocking call. Binding the loopback administration port here is how a second host on the same
// computer is found (`port_owned`), before the daemon starts anything.
//
//   auto settings = host_start::prepare_host_start({.configuration_path = path, .foreground = true}, lister);
//   if (!settings && settings.error().port_owned) ...   // another host owns this computer
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/error_format.h"
#include "common/ip_network.h"
#include "common/result.h"
#include "mesh_vpn/config/validated.h"
#include "mesh_vpn/storage/identity.h"
#include "ostrevane_host/admin_storage.h"
#include "ostrevane_host/dns_settings.h"
#include "ostrevane_host/launcher.h"
#include "platform/network_interfaces.h"
#include "common/unique_fd.h"

namespace ostrevane_host::host_start {

struct HostStartRequest {
  std::optional<std::string> home_interface;
  std::filesystem::path configuration_path;
  std::vector<common::ip_network::IpAddress> dns_servers;
  // The setup account of the installation; `run` mode has none.
  std::function<common::Result<std::optional<std::string>, common::Error>()> read_setup_account = [] {
    return common::Result<std::optional<std::string>, common::Error>(std::nullopt);
  };
  mesh_vpn::config::HostForwarding host_forwarding = mesh_vpn::config::HostForwarding::Userspace;
  bool foreground = true;
};

// The launcher record of this start (launcher.h), shared with the administration routes.
using LauncherState = std::shared_ptr<launcher::LauncherRecord>;

struct AdministrationStart {
  std::filesystem::path directory;
  dns_settings::DnsSettingsStore dns_settings;
  std::filesystem::path storage_directory;
  admin_storage::Configuration administration_settings;
  LauncherState launcher_state;
  common::UniqueFd listener;  // bound to 127.0.0.1 at the administration port, listening
  bool foreground = true;
  // Where the home network is detected again, before the host starts and before a start from
  // the page; the system's interfaces unless a test puts its own.
  std::shared_ptr<platform::network_interfaces::InterfaceLister> lister;
};

// What the host start loaded and checked once: the run, the registration start and the Home
// runtime assembly take these as they are.
struct HostStartSettings {
  mesh_vpn::config::ValidatedConfig configuration;
  mesh_vpn::storage::identity::SigningKey signing_key;
  std::filesystem::path home_state_directory;
  AdministrationStart administration_start;
};

// A start failure; `port_owned` is set for "another program already uses the Ostrevane
// administration port 127.0.0.1:{port}".
struct StartError {
  common::Error error;
  std::optional<std::uint16_t> port_owned;
  std::string text() const { return error.full_text(); }
};

// The absolute configuration path, whose parent is the configuration directory. "cannot resolve
// the host configuration path" (caused by the system's error, or by "cannot make an empty path
// absolute"); "host configuration directory missing" when the path has no parent.
common::Result<std::filesystem::path, common::Error> resolve_configuration_path(const std::filesystem::path& configuration_path);

common::Result<HostStartSettings, StartError> prepare_host_start(HostStartRequest request,
                                                                 platform::network_interfaces::InterfaceLister& lister);

}  // namespace ostrevane_host::host_start

template <>
inline constexpr bool common::kFormatsAsText<ostrevane_host::host_start::StartError> = true;
