#include "ostrevane_host/host_start.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/io_error.h"
#include "common/log.h"
#include "common/result.h"
#include "mesh_vpn/storage/account_binding.h"
#include "ostrevane_host/host_files.h"
#include "ostrevane_host/setup.h"

namespace ostrevane_host::host_start {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "ostrevane_host::session";

std::unexpected<StartError> fail(common::Error e) { return std::unexpected(StartError{std::move(e), std::nullopt}); }

common::Result<common::UniqueFd, StartError> bind_administration_port(std::uint16_t port) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto unavailable = [](const common::IoError& e) {
    return fail(common::Error("browser administration port is already in use or unavailable").caused_by(common::Error(e.text())));
  };
  if (!fd) return unavailable(common::IoError::last());
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 128) != 0) {
    auto e = common::IoError::last();
    if (e.code() == EADDRINUSE) {
      return std::unexpected(StartError{
          common::Error(fmt::format("another program already uses the Ostrevane administration port 127.0.0.1:{}", port)),
          port});
    }
    return unavailable(e);
  }
  return fd;
}

// A saved account binding must verify (a bounded private file, for this host's key, naming a
// well-formed host identifier): one that does not is refused rather than trusted. One that does
// is the host's account link (its identifier and display name), in place of any the
// configuration file names: linking saves only the binding. Each run checks it again.
common::Result<void, common::Error> read_account_binding(const fs::path& admin_directory,
                                                         mesh_vpn::config::AppConfig& config) {
  if (auto read = mesh_vpn::storage::account_binding::read(admin_directory, config); !read) {
    return std::unexpected(host_files::from_vpn(read.error()));
  }
  return {};
}

}  // namespace

common::Result<fs::path, common::Error> resolve_configuration_path(const fs::path& configuration_path) {
  if (configuration_path.empty()) {
    return std::unexpected(common::Error("cannot resolve the host configuration path")
                               .caused_by(common::Error("cannot make an empty path absolute")));
  }
  std::error_code ec;
  fs::path path = fs::absolute(configuration_path, ec);
  if (ec) {
    return std::unexpected(
        common::Error("cannot resolve the host configuration path").caused_by(common::Error(ec.message())));
  }
  if (!path.has_filename() || path.parent_path() == path) {
    return std::unexpected(common::Error("host configuration directory missing"));
  }
  return path;
}

common::Result<HostStartSettings, StartError> prepare_host_start(HostStartRequest request,
                                                                 platform::network_interfaces::InterfaceLister& lister) {
  auto resolved = resolve_configuration_path(request.configuration_path);
  if (!resolved) return fail(resolved.error());
  const fs::path path = std::move(*resolved);
  const fs::path directory = path.parent_path();

  auto admin = admin_storage::prepare_directory(directory);
  if (!admin) return fail(admin.error());
  auto settings = admin_storage::load(*admin);
  if (!settings) return fail(settings.error());
  const bool configured = settings->password_hash.has_value() || settings->local_without_password;

  // Without a setup user the host still starts: only administrators can then open it.
  std::optional<std::string> setup_user;
  if (auto account = request.read_setup_account(); !account) {
    common::log::warn(kTarget,
                      "the Ostrevane setup account is unreadable; only administrators can open this host from Start "
                      "until Ostrevane is repaired",
                      {{"error", account.error().full_text()}});
  } else {
    setup_user = std::move(*account);
  }
  auto launcher_record = launcher::prepare_launcher_key(*admin, configured, setup_user);
  if (!launcher_record) return fail(launcher_record.error());

  auto listener = bind_administration_port(settings->port);
  if (!listener) return std::unexpected(listener.error());

  // From here on a failure drops the listener, so that a retry can bind the port again.
  // The configuration is validated once, with dns.toml laid over it.
  auto loaded = setup::load_or_create_configuration(
      {path, request.dns_servers, request.host_forwarding, true, request.home_interface, false}, lister);
  if (!loaded) return fail(loaded.error());
  auto store = dns_settings::load(directory);
  if (auto bound = read_account_binding(*admin, loaded->config); !bound) return fail(bound.error());
  if (auto applied = dns_settings::load_dns_settings(store, loaded->config); !applied) return fail(applied.error());
  auto checked = mesh_vpn::config::ValidatedConfig::check(std::move(loaded->config));
  if (!checked) return fail(host_files::from_vpn(checked.error()));

  HostStartSettings out{std::move(*checked), std::move(loaded->signing_key), *admin,
                        AdministrationStart{*admin, store, *admin, *settings, std::move(*launcher_record), std::move(*listener),
                                            request.foreground,
                                            std::make_shared<platform::network_interfaces::SystemInterfaceLister>()}};
  return out;
}

}  // namespace ostrevane_host::host_start
