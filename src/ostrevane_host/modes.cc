#include "ostrevane_host/modes.h"

#include <fmt/format.h>

#include "common/log.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/storage/identity.h"
#include "ostrevane_host/admin_storage.h"
#include "ostrevane_host/console.h"
#include "ostrevane_host/host_files.h"
#include "ostrevane_host/setup.h"

namespace ostrevane_host::modes {

Outcome init(const std::filesystem::path& config_path, const std::vector<common::ip_network::IpAddress>& dns_servers,
             const std::optional<std::string>& home_interface, platform::network_interfaces::InterfaceLister& lister) {
  setup::LoadOrCreateRequest request;
  request.config_path = config_path;
  request.dns_servers = dns_servers;
  request.tolerate_no_home_network = false;
  request.home_interface = home_interface;
  auto loaded = setup::load_or_create_configuration(request, lister);
  if (!loaded) return std::unexpected(loaded.error());
  const std::string id = loaded->signing_key->identity().text();
  return console::print(fmt::format("Ostrevane host ready\nIdentity: {}\nConfiguration: {}\n", id,
                                    common::log::escape_controls(config_path.string())));
}

Outcome identity(const std::filesystem::path& config_path, bool create) {
  auto config = mesh_vpn::config::AppConfig::load(config_path);
  if (!config) return std::unexpected(host_files::from_vpn(config.error()));
  if (create) {
    if (auto key = mesh_vpn::storage::identity::load_or_create(config->identity_path); !key) {
      return std::unexpected(host_files::from_vpn(key.error()));
    }
  }
  auto id = mesh_vpn::storage::identity::public_id_of_file(config->identity_path);
  if (!id) return std::unexpected(host_files::from_vpn(id.error()));
  return console::print(*id + "\n");
}

Outcome configure_admin(const std::filesystem::path& config_path) {
  if (!config_path.has_filename()) return std::unexpected(common::Error("host configuration directory missing"));
  // A bare file name lies in the working directory, as for `init`.
  auto directory = admin_storage::prepare_directory(config_path.has_parent_path() ? config_path.parent_path() : ".");
  if (!directory) return std::unexpected(directory.error());
  auto settings = admin_storage::load(*directory);
  if (!settings) return std::unexpected(settings.error());
  settings->password_hash.reset();
  settings->local_without_password = true;
  if (auto saved = admin_storage::save(*directory, *settings); !saved) return saved;
  return console::print(fmt::format(
      "Administration without a password on this computer: open http://127.0.0.1:{}/\n"
      "(the host serves it while it runs: `ostrevane-host run`, or the service)\n",
      settings->port));
}

}  // namespace ostrevane_host::modes
