// The host's own file rules: paths it can store under, links it refuses, bounded private reads,
// and the strict read of ostrevane-host.toml.
//
//   auto bytes = host_files::read_private_file(dir / "admin.toml", 4096);   // nullopt: missing
//   auto config = host_files::parse_host_app_config("conf/ostrevane-host.toml");
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "mesh_vpn/config/app_config.h"
#include "platform/private_file.h"

namespace ostrevane_host::host_files {

inline constexpr std::string_view kNotPrivateFile = "administration files must be private regular files without links";
inline constexpr std::string_view kTooLarge = "administration input exceeds its size limit";

// Fails for an empty path ("cannot make an empty path absolute") and for one whose absolute form
// starts with "//" (the text of UNC and device paths); every other path is a normal drive path.
common::Result<void, common::Error> storage_absolute_path(const std::filesystem::path& path);

// "host files must not be symbolic links" for a link; a missing path passes.
common::Result<void, common::Error> ensure_host_file_not_link(const std::filesystem::path& path);

// The bytes of a private regular file of at most `limit` bytes; nullopt when it does not exist.
// Never follows a link and never blocks on a FIFO. A link, a directory or another non-regular
// file gives kNotPrivateFile, a longer file kTooLarge, other failures the system's text after
// the path.
common::Result<std::optional<std::vector<std::uint8_t>>, common::Error> read_private_file(const std::filesystem::path& path,
                                                                                       std::size_t limit);
// The same as UTF-8 text; other bytes give "stream did not contain valid UTF-8".
common::Result<std::optional<std::string>, common::Error> read_private_text(const std::filesystem::path& path,
                                                                         std::size_t limit);
// The host's text of a failed private read (as read_private_file gives it), for a caller that
// reads through platform::private_file itself to act on the failure's kind.
common::Error private_read_error(const platform::private_file::Failure& failure);

// ostrevane-host.toml for a host start: `password_required` is dropped whatever it holds and
// `whitelist_enabled` is forced on. "cannot read {path}" / "cannot parse {path}" with the cause;
// a path that is not a regular file gives "host configuration must be a regular file".
common::Result<mesh_vpn::config::AppConfig, common::Error> parse_host_app_config(const std::filesystem::path& path);

// "{path}: {system text}": a file-system failure as the user sees it, naming the file.
common::Error file_error(const std::filesystem::path& path, const common::IoError& error);

// A VPN runtime error as a host error with the same text.
common::Error from_vpn(const mesh_vpn::VpnError& error);

// Replaces `target` with `bytes` through a new file (mode 0600) beside it named `prefix` plus a
// random 64-bit hexadecimal number: flushed, renamed over `target`, the directory flushed
// (platform::private_file::replace). On a failure the temporary file is removed and the target
// keeps its content; the error is the target's path and the system's text.
common::Result<void, common::Error> replace_private_file(const std::filesystem::path& target, std::string_view prefix,
                                                        std::string_view bytes);

// Gives a directory the host's permissions through icacls (windows_system::restrict_directory_acl:
// the running account alone, mode 0700, no other ACL entry), refusing a link or anything that is
// not a directory with `refusal` before any tool runs.
common::Result<void, common::Error> restrict_directory(const std::filesystem::path& directory, std::string_view refusal);

// What becomes of a directory that existed before `prepare_directory`: the host's own directories
// (`administration`, `logs`) are restricted again; a directory that merely holds the host's files
// (the configuration directory) keeps the mode its owner gave it (a 1777 directory stays 1777).
enum class Existing { Restrict, KeepMode };

// Creates `directory` with its missing parents (mode 0700) and restricts it when this call created
// it or when `existing` says so. A link in its place gives `refusal`; a directory that cannot be
// created, or a file in its place, gives "{path}: {system text}".
//
//   if (auto ok = host_files::prepare_directory(dir, refusal, host_files::Existing::KeepMode); !ok) ...
common::Result<void, common::Error> prepare_directory(const std::filesystem::path& directory, std::string_view refusal,
                                                     Existing existing);

}  // namespace ostrevane_host::host_files
