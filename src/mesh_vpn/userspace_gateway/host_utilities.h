// The host's small utility entry points that the administration API, pairing, reporting and the
// file receiver call: the Home access password file, the pairing API's HTTP client, the SHA-256
// digest, the Unix clock and a received file stored under a name of its own.
//
//   host_utilities::save_access_password_verifier(state_dir, std::nullopt);   // password off
//   auto path = host_utilities::save_with_unique_name(downloads, "report.pdf", transfer_id, bytes);
//   // "report (2).pdf" when report.pdf and report (1).pdf are there
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "common/result.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/host_pairing/website_client.h"

namespace mesh_vpn::userspace_gateway::host_utilities {

// Writes the verifier to "home-access-password.toml" in the directory (atomically, 0600), or,
// without one, removes the file; an absent file is already cleared.
common::Result<void, VpnError> save_access_password_verifier(const std::filesystem::path& directory,
                                                            std::optional<std::string_view> verifier);

// The product website's client for pairing and registration (host_pairing::build_api_client):
// the settings' origin and roots, no proxy, no redirects, 55 s for a whole request. `State`
// "pairing API client unavailable".
common::Result<std::shared_ptr<host_pairing::website_client::WebsiteClient>, VpnError> pairing_api_client(
    host_pairing::website_client::Settings settings);

// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Whole seconds since the Unix epoch; `State` "system clock is before the Unix epoch".
common::Result<std::uint64_t, VpnError> unix_time_seconds();
common::Result<std::uint64_t, VpnError> unix_time_seconds(std::chrono::system_clock::time_point now);

// Creates a new file in the directory for the received name made safe: the name itself, then
// "name (1)" to "name (99)", then "name (<identifier in 32 hex digits>)", each suffix before the
// extension. An existing entry (file, directory or link) is never opened; a failed write leaves
// no file. The "already exists" error when every candidate is taken.
common::Result<std::filesystem::path, common::IoError> save_with_unique_name(const std::filesystem::path& directory,
                                                                           std::string_view requested,
                                                                           const std::array<std::uint8_t, 16>& identifier,
                                                                           std::span<const std::uint8_t> contents);

}  // namespace mesh_vpn::userspace_gateway::host_utilities
