// The TUN driver library that kernel forwarding loads: the host carries its own copy, writes it
// into the native runtime directory under a staging name of its own, compares it byte for byte
// with the copy it carries, and only then publishes it under its final name, so that neither a
// concurrent nor an interrupted start leaves a partial library where one is loaded from.
//
//   auto library = wintun::stage_library(*windows::native_runtime_directory(), lease_id);
//   if (!library) return std::unexpected(library.error());
//   create_owned_tunnel(*library, ...);                  // loaded from that exact path only
//
// Whatever holds the final name is verified before its path is returned: it must be a regular
// file of one link (never a link, a FIFO or a directory) holding exactly the carried bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/uuid.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::kernel_gateway::wintun {

inline constexpr std::size_t kLibrarySize = 427'552;
inline constexpr std::string_view kLibraryFile = "wintun-0.14.1-x64.dll";

// The library the host carries. It is produced in the executable from a fixed context string and
// never read from elsewhere; kLibrarySize bytes.
std::span<const std::uint8_t> embedded_library();

// "wintun-stage-<id>.tmp", with the id's hyphenated lower-case form.
std::string staging_file_name(const common::uuid::Uuid& id);

// Compares the file at `path` with the carried library (reading at most one byte more than it).
// `Tun`: "cannot inspect protected Wintun library: " + the open's error, "cannot verify protected
// Wintun library: " + a read's error, "protected Wintun library failed integrity verification"
// (a link, a FIFO or another non-regular file, more than one link, another size or any byte).
common::Result<void, VpnError> verify_library(const std::filesystem::path& path);

// Stages the library in `directory` (created mode 0700 when missing, then checked as
// administrators-only) and returns the final file's path. An existing final file is verified and
// never replaced. Otherwise the staging file is created new (`Io` when it exists, or when writing
// or flushing fails), verified and published without replacing anything; a final name taken
// meanwhile by another start is verified instead. The staging file is deleted in every case:
// "cannot clean native driver staging file: " + the error replaces the result when that fails.
common::Result<std::filesystem::path, VpnError> stage_library(const std::filesystem::path& directory,
                                                              const common::uuid::Uuid& staging_id);

}  // namespace mesh_vpn::kernel_gateway::wintun
