// Reading and the low-level steps of writing the small private files of the VPN runtime: the
// bounded read of a file by path or of an open file, whole writes, directory sync.
//
//   auto bytes = private_file::read_bounded(dir / "home-file-sharing.toml", 256, "Home file sharing setting");
//   if (!bytes) ...                 // `Config` error naming the path
//   else if (!*bytes) ...           // the file does not exist
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::private_file {

// The file's bytes (at most `max_bytes`), nothing when it does not exist, or a `Config` error:
// "cannot access {label} {path}: {error}" when it cannot be opened or read (a directory
// included), "{path} must be a private regular file" for a link or any other non-regular file,
// "{path} exceeds its size limit" when it is longer. The open never follows a link and never
// blocks, so a FIFO cannot stall the caller.
[[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, VpnError> read_bounded(
    const std::filesystem::path& path, std::size_t max_bytes, std::string_view label);

// Reads an open file until end of file or until `max_bytes` have been read, retrying
// interrupted reads; callers ask for one byte more than their bound to catch a longer file.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, common::IoError> read_up_to(int fd, std::size_t max_bytes);
// Writes every byte, continuing short writes and retrying interrupted ones.
[[nodiscard]] std::expected<void, common::IoError> write_all(int fd, std::span<const std::uint8_t> bytes);
// Flushes a directory's entries to disk (after a rename or link in it).
[[nodiscard]] std::expected<void, common::IoError> sync_directory(const std::filesystem::path& dir);
// Creates the missing directories of `dir` with mode 0700; existing ones are left as they are.
[[nodiscard]] std::expected<void, common::IoError> create_private_directories(const std::filesystem::path& dir);

}  // namespace mesh_vpn::private_file
