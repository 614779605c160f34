#include "ostrevane_host/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"
#include "common/result.h"
#include "mesh_vpn/home_setup/detection.h"
#include "mesh_vpn/storage/identity.h"
#include "ostrevane_host/host_files.h"
#include "ostrevane_host/host_name.h"

namespace ostrevane_host::setup {
namespace {

namespace config = mesh_vpn::config;
constexpr std::string_view kTarget = "ostrevane_host::setup";

// The directories that creating `directory` makes, removed again unless `keep` is called, each
// only while it is empty: a refused `init` leaves no empty directories behind, and a directory
// that holds anything (or existed before) stays.
class CreatedDirectories {
 public:
  explicit CreatedDirectories(std::filesystem::path directory) : directory_(std::move(directory)), existing_(directory_) {
    struct stat st {};
    while (!existing_.empty() && ::lstat(existing_.c_str(), &st) != 0) {
      auto parent = existing_.parent_path();
      if (parent == existing_) break;  // the root
      existing_ = std::move(parent);   // "" above a relative path: the working directory
    }
  }
  CreatedDirectories(const CreatedDirectories&) = delete;
  CreatedDirectories& operator=(const CreatedDirectories&) = delete;
  ~CreatedDirectories() {
    if (kept_) return;
    for (auto made = directory_; made != existing_ && !made.empty(); made = made.parent_path()) {
      if (::rmdir(made.c_str()) != 0) break;
    }
  }
  void keep() { kept_ = true; }

 private:
  std::filesystem::path directory_;
  std::filesystem::path existing_;  // the deepest of `directory_` and its parents that existed
  bool kept_ = false;
};

// The home network of the configuration: detected when none is saved (a host start tolerates
// finding none). With a saved one, an interface the caller names other than the saved one is
// chosen as for a new configuration and replaces it, or its refusal is the error: an option given
// is applied or refused, never dropped.
common::Result<void, common::Error> choose_home_network(config::AppConfig& app, const LoadOrCreateRequest& request,
                                                       platform::network_interfaces::InterfaceLister& lister) {
  namespace home_setup = mesh_vpn::home_setup;
  if (app.home_host) {
    const auto& saved = *app.home_host;
    if (!request.home_interface || *request.home_interface == saved.selected_interface.name()) return {};
    auto policy = home_setup::select_home_connection(saved.display_name, request.home_interface, request.dns_servers,
                                                     saved.allow_home_internet, lister);
    if (!policy) return std::unexpected(host_files::from_vpn(policy.error()));
    auto next = home_setup::carry_generation(saved, std::move(*policy));
    if (!next) return std::unexpected(host_files::from_vpn(next.error()));
    app.home_host = std::move(*next);
    return {};
  }
  auto policy = home_setup::select_home_connection(std::string(host_name::kDefaultDisplayName), request.home_interface,
                                                   request.dns_servers, false, lister);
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
  return {};
}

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
  CreatedDirectories created(directory);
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

  if (auto chosen = choose_home_network(app, request, lister); !chosen) return std::unexpected(chosen.error());
  app.whitelist_enabled = true;
  app.whitelist.clear();
  if (auto valid = request.validate ? app.validate() : app.check_general(); !valid) {
    return std::unexpected(host_files::from_vpn(valid.error()));
  }
  if (auto ok = host_files::ensure_host_file_not_link(app.identity_path); !ok) return std::unexpected(ok.error());
  auto key = mesh_vpn::storage::identity::load_or_create(app.identity_path);
  if (!key) return std::unexpected(host_files::from_vpn(key.error()));
  if (auto saved = app.save(path); !saved) return std::unexpected(host_files::from_vpn(saved.error()));
  created.keep();
  return LoadedConfiguration{std::move(app), std::move(*key)};
}

}  // namespace ostrevane_host::setup
