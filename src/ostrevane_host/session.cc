#include "ostrevane_host/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "common/log.h"
#include "common/result.h"
#include "common/utf8.h"
#include "ostrevane_host/console.h"
#include "ostrevane_host/error_window.h"
#include "ostrevane_host/host_files.h"
#include "ostrevane_host/windows_firewall.h"
#include "platform/service_manager.h"
#include "platform/tree_removal.h"

namespace ostrevane_host::session {
namespace {

namespace fs = std::filesystem;

common::Error removal_failure(const fs::path& path, const std::error_code& ec) {
  return common::Error("cannot remove " + path.string()).caused_by(common::Error(ec.message()));
}

common::Result<void, common::Error> remove_tree(const fs::path& path) {
  auto removed = platform::tree_removal::remove_tree(path);  // a link is removed, never followed
  if (!removed) return std::unexpected(removal_failure(path, std::error_code(removed.error().code, std::generic_category())));
  return {};
}

// The report of a clean-up that did not finish: the user is told and the uninstall goes on.
common::Result<void, common::Error> cleanup_failure_report(const common::Error& error, CleanupPlatform& platform) {
  std::string text = fmt::format(
      "Ostrevane is being removed, but its cleanup did not finish: {}. If you allowed administration on your home "
      "network, remove the firewall rule {} (nftables) yourself.",
      error.full_text(), kLanRuleName);
  // The uninstall runs in a console mode: the sentence on standard error is the report, so no log
  // event repeats it on standard output.
  console::print_error(common::utf8::escape_shown_lines(text) + "\n");
  return platform.show_error_window(text);
}

}  // namespace

common::Result<bool, common::Error> SystemCleanupPlatform::inspect_host_service() {
  return platform::service_manager::inspect_host_service();
}

common::Result<void, common::Error> SystemCleanupPlatform::remove_lan_rule() {
  auto removed = windows_firewall::remove_lan_rule_if_present_blocking();
  if (!removed) return std::unexpected(removed.error());
  return {};
}

common::Result<void, common::Error> SystemCleanupPlatform::show_error_window(const std::string& text) {
  return error_window::show_error_window(text);
}

namespace {

struct PurgeTarget {
  fs::path configuration;  // absolute
  fs::path directory;
  std::optional<mesh_vpn::config::AppConfig> config;  // none: the directory does not exist
};

// The configuration and its directory, made absolute (the failures of the clean-up report).
common::Result<PurgeTarget, common::Error> purge_paths(const fs::path& config_path) {
  if (config_path.empty()) {
    return std::unexpected(common::Error("cannot resolve the host configuration path")
                               .caused_by(common::Error("cannot make an empty path absolute")));
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(config_path, ec);
  if (ec) {
    return std::unexpected(common::Error("cannot resolve the host configuration path").caused_by(common::Error(ec.message())));
  }
  if (!absolute.has_filename()) return std::unexpected(common::Error("host configuration directory missing"));
  fs::path directory = absolute.parent_path().lexically_normal();
  if (!directory.has_filename() && directory.has_relative_path()) directory = directory.parent_path();  // "a/b/"
  return PurgeTarget{absolute, directory, std::nullopt};
}

// Reads the host configuration that the purge acts beside, when its directory exists: a mistyped
// path (no file, or a file that is no host configuration) is refused, so that it removes nothing.
common::Result<void, common::Error> read_purge_configuration(PurgeTarget& target) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(target.directory, ec))) return {};  // nothing to remove
  auto refused = [&](common::Error cause) {
    return std::unexpected(
        common::Error(target.configuration.string() + " is not an Ostrevane host configuration; nothing was removed")
            .caused_by(std::move(cause)));
  };
  auto config = host_files::parse_host_app_config(target.configuration);
  if (!config) return refused(config.error());
  if (config->mode == mesh_vpn::config::VpnMode::Client) {
    return refused(common::Error("existing configuration belongs to a VPN client"));
  }
  target.config = std::move(*config);
  return {};
}

// The configuration's key file when `identity_path` names, as written, a regular file directly in
// `directory`: not the directory itself, no "." or ".." on the way, not a link.
std::optional<fs::path> own_key_file(const fs::path& identity_path, const fs::path& directory) {
  std::error_code ec;
  if (identity_path.empty()) return std::nullopt;
  fs::path key = fs::absolute(identity_path, ec);
  if (ec || !key.has_filename()) return std::nullopt;
  for (const auto& part : key.relative_path()) {
    if (part == "." || part == ".." || part.empty()) return std::nullopt;
  }
  if (key.parent_path() != directory) return std::nullopt;
  struct stat st {};
  if (::lstat(key.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return key;
}

// Removes what the host keeps beside the configuration `target` names; adds what was there to
// `removed`.
common::Result<void, common::Error> remove_host_files(const PurgeTarget& target, Removed& removed) {
  const fs::path& directory = target.directory;
  std::error_code ec;
  std::vector<Removed::File> owned = {{directory / "administration", "the administration settings"},
                                      {directory / "logs", "the logs"},
                                      {target.configuration, "the host configuration"},
                                      {directory / "dns.toml", "the DNS settings"}};
  if (auto key = own_key_file(target.config->identity_path, directory)) owned.push_back({*key, "the identity key"});
  const std::string temporary_prefix = target.configuration.stem().string() + ".tmp-";
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    auto name = entry.path().filename().string();
    if (name.starts_with(temporary_prefix) || name.starts_with(".dns-")) owned.push_back({entry.path(), "a left-over file"});
  }
  if (ec) return std::unexpected(removal_failure(directory, ec));
  for (auto& file : owned) {
    struct stat st {};
    const bool present = ::lstat(file.path.c_str(), &st) == 0;
    if (auto gone = remove_tree(file.path); !gone) return gone;
    if (present) removed.files.push_back(std::move(file));
  }
  // The directory goes only when the host's files were all it held.
  if (::rmdir(directory.c_str()) == 0) {
    removed.files.push_back({directory, "the configuration directory"});
  } else if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT) {
    return std::unexpected(removal_failure(directory, std::error_code(errno, std::generic_category())));
  }
  return {};
}

}  // namespace

common::Result<Removed, common::Error> purge_host_files(const fs::path& config_path) {
  auto target = purge_paths(config_path);
  if (!target) return std::unexpected(target.error());
  if (auto read = read_purge_configuration(*target); !read) return std::unexpected(read.error());
  Removed removed;
  if (!target->config) return removed;
  if (auto done = remove_host_files(*target, removed); !done) return std::unexpected(done.error());
  return removed;
}

std::string Removed::report() const {
  if (files.empty()) return "No Ostrevane host files to remove.\n";
  std::string text = "Removed the Ostrevane host files:\n";
  for (const auto& file : files) {
    text += fmt::format("  {} ({})\n", common::log::escape_controls(file.path.string()), file.what);
  }
  return text;
}

common::Result<Removed, common::Error> session_cleanup(const fs::path& config_path, bool purge,
                                                       CleanupPlatform& platform) {
  auto installed = platform.inspect_host_service();
  if (!installed) return std::unexpected(installed.error());
  if (*installed) {
    return std::unexpected(common::Error(
        "Ostrevane runs for everyone on this computer as the systemd service ostrevane-host.service; remove it first "
        "with `systemctl disable --now ostrevane-host.service` and by deleting its unit file"));
  }
  // A path that names no host configuration is refused before anything is changed.
  std::optional<common::Result<PurgeTarget, common::Error>> target;
  if (purge) {
    target = purge_paths(config_path);
    if (*target) {
      if (auto read = read_purge_configuration(**target); !read) return std::unexpected(read.error());
    }
  }
  auto reported = [&](const common::Error& error) -> common::Result<Removed, common::Error> {
    if (auto shown = cleanup_failure_report(error, platform); !shown) return std::unexpected(shown.error());
    return Removed{};
  };
  if (auto removed = platform.remove_lan_rule(); !removed) return reported(removed.error());
  Removed removed;
  if (!target) return removed;
  if (!*target) return reported(target->error());
  if (!(*target)->config) return removed;
  if (auto purged = remove_host_files(**target, removed); !purged) return reported(purged.error());
  return removed;
}

}  // namespace ostrevane_host::session
