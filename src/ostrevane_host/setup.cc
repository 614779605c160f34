#include "ostrevane_host/setup.h"

#include <sys/stat.h>

#include "common/log.h"
#include "common/result.h"
#include "mesh_vpn/home_setup/detection.h"
#include "mesh_vpn/identity.h"
#include "ostrevane_host/host_files.h"
#include "ostrevane_host/host_name.h"

namespace ostrevane_host::setup {
namespace {

namespace config = mesh_vpn::config;
constexpr std::string_view kTarget = "ostrevane_host::setup";

}  // namespace

common::Result<LoadedConfiguration, common::Error> load_or_create_configuration(
    const LoadOrCreateRequest& request, platform::network_interfaces::InterfaceLister& lister) {
  const auto& path = request.config_path;
  if (!path.has_filename()) return std::unexpected(common::Error("host configuration directory missing"));
  if (path.filename() == "." || path.filename() == "..") {
    return std::unexpected(common::Error("host configuration must be a regular file")
                               .caused_by(common::Error(path.string() + " is a directory")));
  }
  // A bare file name lies in the working directory, as "./name" does.
  const auto directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (auto ok = host_files::storage_absolute_path(directory); !ok) return std::unexpected(ok.error());
  // A directory that already holds the configuration keeps its mode; one made here is private.
  if (auto ok = host_files::prepare_directory(directory, "host files must not be symbolic links",
                                              host_files::Existing::KeepMode);
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = host_files::ensure_host_file_not_link(path); !ok) return std::unexpected(ok.error());

  config::AppConfig app;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(host_files::file_error(path, common::IoError::last()));
    app = config::AppConfig::default_config();
    app.mode = config::VpnMode::Gateway;
    // Absolute, so that `identity` and `run` from another working directory find this key.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(directory, ec).lexically_normal();
    if (ec) return std::unexpected(common::Error("cannot resolve the host configuration path").caused_by(common::Error(ec.message())));
    app.identity_path = absolute / "ostrevane-host.key";
    app.host_forwarding = request.host_forwarding.value_or(config::HostForwarding::Userspace);
  } else {
    if (!S_ISREG(st.st_mode)) return std::unexpected(common::Error("host configuration must be a regular file"));
    auto read = host_files::parse_host_app_config(path);
    if (!read) return std::unexpected(read.error());
    app = std::move(*read);
    if (request.host_forwarding) app.host_forwarding = request.host_forwarding;
  }
  if (app.mode == config::VpnMode::Client) {
    return std::unexpected(common::Error("existing configuration belongs to a VPN client"));
  }
  if (!request.dns_servers.empty()) app.dns_servers = request.dns_servers;

  if (!app.home_host) {
    auto policy = mesh_vpn::home_setup::select_home_connection(std::string(host_name::kDefaultDisplayName),
                                                               request.home_interface, request.dns_servers, false,
                                                               lister);
    if (policy) {
      app.home_host = std::move(*policy);
    } else if (request.tolerate_no_home_network) {
      common::log::warn(kTarget,
                        "Ostrevane found no home network yet; the host serves only its administration page and "
                        "detects the network again when it next starts",
                        {{"error", policy.error().text()}});
      app.host_forwarding = config::HostForwarding::Userspace;
    } else {
      return std::unexpected(host_files::from_vpn(policy.error()));
    }
  }
  app.whitelist_enabled = true;
  app.whitelist.clear();
  if (auto valid = request.validate ? app.validate() : app.check_general(); !valid) {
    return std::unexpected(host_files::from_vpn(valid.error()));
  }
  if (auto ok = host_files::ensure_host_file_not_link(app.identity_path); !ok) return std::unexpected(ok.error());
  auto key = mesh_vpn::identity::load_or_create(app.identity_path);
  if (!key) return std::unexpected(host_files::from_vpn(key.error()));
  if (auto saved = app.save(path); !saved) return std::unexpected(host_files::from_vpn(saved.error()));
  return LoadedConfiguration{std::move(app), std::move(*key)};
}

}  // namespace ostrevane_host::setup
