// The bounded read of the VPN runtime's small private files, with the runtime's texts.
//
//   auto bytes = private_file::read_bounded(dir / "home-file-sharing.toml", 256, "Home file sharing setting");
//   if (!bytes) ...                 // `Config` error naming the path
//   else if (!*bytes) ...           // the file does not exist
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::private_file {

// The file's bytes (at most `max_bytes`), nothing when it does not exist, or a `Config` error:
// "cannot access {label} {path}: {error}" when it cannot be opened or read (a directory
// included), "{path} must be a private regular file" for a link or any other non-regular file,
// "{path} exceeds its size limit" when it is longer. The open never follows a link and never
// blocks, so a FIFO cannot stall the caller.
common::Result<std::optional<std::vector<std::uint8_t>>, VpnError> read_bounded(
    const std::filesystem::path& path, std::size_t max_bytes, std::string_view label);

}  // namespace mesh_vpn::private_file
