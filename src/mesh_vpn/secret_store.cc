/*
 * Turns platform file operations into results with the runtime's own error texts, and works out
 * where the per-user files live. Both the default configuration path and the removal of the old
 * password file start from the same application directory, but each copes with its absence: one
 * falls back to a relative name, the other has nothing to do.
 */
#include "mesh_vpn/secret_store.h"

#include "platform/known_folders.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "common/blake3.h"
#include "common/hex.h"
#include "common/result.h"
#include "platform/private_file.h"

namespace mesh_vpn::secret_store {
namespace {

VpnError stage_error(std::string_view stage, std::string_view label, const std::filesystem::path& path,
                     const common::IoError& e) {
  return VpnError::config(fmt::format("cannot {} {} {}: {}", stage, label, path.string(), e.text()));
}

}  // namespace

common::Result<void, VpnError> write_atomically(const std::filesystem::path& target, std::string_view bytes,
                                               std::string_view label) {
  using platform::private_file::FailureKind;
  auto written = platform::private_file::replace(target, bytes);
  if (written) return {};
  const auto& failure = written.error();
  switch (failure.kind) {
    // Up to this stage the trouble is with the temporary file, so the text names the path from the
    // failure; the later stages name the target.
    case FailureKind::CreateTemporary:
    case FailureKind::WriteTemporary:
      return std::unexpected(stage_error("write", label, failure.path, failure.error));
    default:  // the rename, or the flush of the directory that makes it durable
      return std::unexpected(stage_error("install", label, target, failure.error));
  }
}

common::Result<void, VpnError> remove_saved_password(const std::filesystem::path& config_path,
                                                    std::optional<std::string_view> password) {
  // Any password is refused, even an empty string, and before the disk is touched, so a refused
  // call deletes nothing.
  if (password) return std::unexpected(VpnError::config("Password storage is no longer supported"));
  std::filesystem::path absolute = config_path;
  if (!absolute.is_absolute()) {
    std::error_code ec;
    // The error_code overload reports a vanished working directory as a value instead of throwing.
    auto cwd = std::filesystem::current_path(ec);
    if (ec) {
      return std::unexpected(
          VpnError::config(fmt::format("cannot resolve config path: {}", common::IoError(ec.value()).text())));
    }
    absolute = cwd / config_path;
  }
  // The hash covers the path's text as it stands, with no normalization or link resolution: /a/b
  // and /a/./b lead to different file names. Making the path absolute first ties a relative one to
  // the current directory.
  auto digest = common::Blake3().update(absolute.native()).finalize();
  // The 24 hexadecimal digits are the first 12 bytes of the digest.
  std::string name = "password-" + common::hex::encode(digest).substr(0, 24) + ".toml";
  // Without a per-user application directory (LOCALAPPDATA is rarely set on Linux) no legacy
  // file can exist, and a save must not fail for want of one.
  auto dir = user_app_directory();
  if (!dir) return {};
  std::filesystem::path file = *dir / name;
  // ENOENT counts as done, so the call can be repeated; any other failure is reported.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(VpnError::config(
        fmt::format("cannot remove saved password {}: {}", file.string(), common::IoError::last().text())));
  }
  return {};
}

common::Result<std::filesystem::path, VpnError> user_app_directory() {
  auto base = platform::known_folders::local_app_data();
  if (!base) return std::unexpected(VpnError::config("cannot locate the current user's application directory"));
  return *base / "Vantorlink" / "mesh-vpn";
}

std::filesystem::path vpn_config_path() {
  auto dir = user_app_directory();
  if (!dir) return "mesh-vpn.toml";
  return *dir / "mesh-vpn.toml";
}

}  // namespace mesh_vpn::secret_store

namespace mesh_vpn {

// Unlike read_bounded, this has no case for a missing file: NotFound falls to the default and
// becomes a "cannot access" error.
VpnError VpnError::from_private_read(const platform::private_file::Failure& failure, std::string_view label) {
  using platform::private_file::FailureKind;
  const auto path = failure.path.string();
  switch (failure.kind) {
    case FailureKind::Link:
    case FailureKind::NotRegular:
      return config(fmt::format("{} must be a private regular file", path));
    case FailureKind::TooLarge:
      return config(fmt::format("{} exceeds its size limit", path));
    default:  // a directory is no file to read: refused as its open would have been
      return config(fmt::format("cannot access {} {}: {}", label, path, failure.error.text()));
  }
}

}  // namespace mesh_vpn
