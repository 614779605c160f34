// The clean-up of a host that runs for one user: `uninstall`, with `--purge` the removal of the
// files the host keeps beside its configuration.
//
//   session::SystemCleanupPlatform platform;
//   auto removed = session::session_cleanup("conf/ostrevane-host.toml", /*purge=*/true, platform);
//   if (removed) console::print(removed->report());
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "ostrevane_host/firewall_scripts.h"

namespace ostrevane_host::session {

inline constexpr std::string_view kLanRuleName = firewall_scripts::kRuleName;

// What the clean-up asks of the computer; tests give a double that succeeds or fails on demand.
class CleanupPlatform {
 public:
  virtual ~CleanupPlatform() = default;
  // Whether the machine-wide host service is installed.
  virtual common::Result<bool, common::Error> inspect_host_service() = 0;
  // Removes the owned LAN administration rule, asking for approval when needed.
  virtual common::Result<void, common::Error> remove_lan_rule() = 0;
  // Shows the clean-up failure to the user; returns when it has been seen.
  virtual common::Result<void, common::Error> show_error_window(const std::string& text) = 0;
};

// Linux: the service is installed when its systemd unit file exists; the LAN rule is removed
// when one exists, with administrator approval when this process is not root.
class SystemCleanupPlatform final : public CleanupPlatform {
 public:
  common::Result<bool, common::Error> inspect_host_service() override;
  common::Result<void, common::Error> remove_lan_rule() override;
  common::Result<void, common::Error> show_error_window(const std::string& text) override;
};

// What a purge removed, in the order removed, each with what it was ("the identity key").
struct Removed {
  struct File {
    std::filesystem::path path;
    std::string what;
  };
  std::vector<File> files;
  // The lines that tell the user what `uninstall --purge` removed.
  std::string report() const;
};

// With `purge`, a configuration path whose directory exists must name a host configuration: a
// missing file or one that is no host configuration fails with "<path> is not an Ostrevane host
// configuration; nothing was removed" (and its cause) before anything is changed.
common::Result<Removed, common::Error> session_cleanup(const std::filesystem::path& config_path, bool purge,
                                                      CleanupPlatform& platform);

// Removes, without following links, what the host keeps in the configuration directory: the
// `administration` and `logs` subtrees, the configuration file, dns.toml, the key file when the
// configuration's `identity_path` names, as written, a regular file directly in that directory,
// and the host's temporary files; then the directory itself only when nothing else is left in
// it. The configuration must be a host configuration (see `session_cleanup`).
common::Result<Removed, common::Error> purge_host_files(const std::filesystem::path& config_path);

}  // namespace ostrevane_host::session
