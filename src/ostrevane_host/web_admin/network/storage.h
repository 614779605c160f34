// The files of LAN administration in the administration directory: network.toml and
// network-certificate.toml, read bounded and replaced atomically.
//
//   storage::LanFiles files{administration_directory};
//   auto settings = storage::load_settings(files);     // a missing file is LAN administration off
//   storage::save_settings(files, *settings);          // network.toml in the administration directory
#pragma once

#include <filesystem>

#include "common/error.h"
#include "common/result.h"
#include "ostrevane_host/web_admin/network/network.h"

namespace ostrevane_host::web_admin::network::storage {

struct LanFiles {
  std::filesystem::path directory;  // the administration directory
  std::filesystem::path settings() const { return directory / "network.toml"; }
  std::filesystem::path certificate() const { return directory / "network-certificate.toml"; }
};

// network.toml, at most 4,096 bytes; a missing file is LAN administration off.
common::Result<Settings, common::Error> load_settings(const LanFiles& files);
// Refuses an invalid record first, then requires the current file to load, then replaces it.
common::Result<void, common::Error> save_settings(const LanFiles& files, const Settings& settings);

// The certificate that the LAN listener presents for `address`: the stored one when it was made
// for that address (its texts are not checked), otherwise a new one that replaces the file. An
// unreadable or malformed file is replaced with a warning. Blocking.
common::Result<Certificate, common::Error> load_lan_settings(const LanFiles& files, Ipv4 address);
// Creates a certificate for `address` and stores it as network-certificate.toml; on a failure the
// former file stays. Blocking.
common::Result<Certificate, common::Error> replace_certificate(const LanFiles& files, Ipv4 address);

}  // namespace ostrevane_host::web_admin::network::storage
