// The account binding file ("ostrevane-account.fb", identifier "VLHA"): the result of linking the
// host to an account, kept so that the link survives a restart. It names the host identifier of
// the link, the host's own public key and its display name; reading checks the key against the
// host's identity and applies the binding to the VPN configuration.
//
//   auto ok = storage::account_binding::write(state_dir, config);   // replaces the file atomically
//   auto read = storage::account_binding::read(state_dir, config);  // no file: config unchanged
//
// Both do blocking file work: run them on a blocking thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "mesh_vpn/config/app_config.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::storage::account_binding {

inline constexpr std::string_view kFileName = "ostrevane-account.fb";

// Sets `config.ostrevane` from the file and validates the configuration. A missing file is
// success. `State` errors: "account binding cannot be read: …", "account binding must be a
// bounded private file" (a link, a directory, over 2,048 bytes), "account binding must not be a
// reparse point" (a FIFO, device or socket), "invalid account binding", "account binding belongs
// to another host", "invalid bound host identifier"; the key file's and validation's own errors.
// A failure before validation leaves `config` as it was.
common::Result<void, VpnError> read(const std::filesystem::path& directory, config::AppConfig& config);

// Writes the binding of `config.ostrevane` with the host's public key: "account binding
// unavailable" without one; a failure leaves the previous file in place.
common::Result<void, VpnError> write(const std::filesystem::path& directory, const config::AppConfig& config);

}  // namespace mesh_vpn::storage::account_binding
