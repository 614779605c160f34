#include "ostrevane_host/host_start.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/io_error.h"
#include "common/log.h"
#include "common/random.h"
#include "common/result.h"
#include "mesh_vpn/storage/account_binding.h"
#include "ostrevane_host/host_files.h"
#include "platform/private_file.h"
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

common::Result<LauncherState, common::Error> prepare_launcher_key(const fs::path& admin_directory) {
  const auto path = admin_directory / "launcher-key";
  namespace pf = platform::private_file;
  auto bytes = pf::read(path, 32);
  LauncherState state;
  if (!bytes && bytes.error().kind == pf::FailureKind::TooLarge) {
    return std::unexpected(common::Error("the Ostrevane launcher key is damaged"));
  }
  if (!bytes && bytes.error().kind != pf::FailureKind::NotFound) {
    return std::unexpected(host_files::private_read_error(bytes.error()));
  }
  if (bytes) {
    if (bytes->size() != 32) return std::unexpected(common::Error("the Ostrevane launcher key is damaged"));
    std::copy(bytes->begin(), bytes->end(), state.key.begin());
    common::random::wipe(*bytes);
  } else {
    common::random::fill(state.key);
    auto written = admin_storage::write_file(
        admin_directory, "launcher-key", std::string_view(reinterpret_cast<const char*>(state.key.data()), state.key.size()));
    if (!written) return std::unexpected(written.error());
  }
  if (::unlink((admin_directory / "setup-token").c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(host_files::file_error(admin_directory / "setup-token", common::IoError::last()));
  }
  return state;
}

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

  auto account = request.read_setup_account();
  if (!account) {
    if (!configured) return fail(account.error());
    common::log::error(kTarget,
                       "the Ostrevane setup account is unreadable; only administrators can open this host from Start "
                       "until Ostrevane is repaired",
                       {{"error", account.error().full_text()}});
  }
  auto launcher = prepare_launcher_key(*admin);
  if (!launcher) return fail(launcher.error());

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
                        AdministrationStart{*admin, store, *admin, *settings, *launcher, std::move(*listener),
                                            request.foreground,
                                            std::make_shared<platform::network_interfaces::SystemInterfaceLister>()}};
  return out;
}

}  // namespace ostrevane_host::host_start
