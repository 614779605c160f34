/*
 * Wraps the platform's bounded read and sorts its failures into two groups: a missing file becomes
 * a success without a value, everything else a configuration error with the path in its text.
 */
#include "mesh_vpn/private_file.h"

#include <fmt/format.h>

#include "common/result.h"
#include "platform/private_file.h"

namespace mesh_vpn::private_file {

common::Result<std::optional<std::vector<std::uint8_t>>, VpnError> read_bounded(const std::filesystem::path& path,
                                                                                std::size_t max_bytes,
                                                                                std::string_view label) {
  using platform::private_file::FailureKind;
  auto bytes = platform::private_file::read(path, max_bytes);
  // A file that was read always yields a filled optional, even if it holds zero bytes, so an empty
  // file stays distinct from a missing one.
  if (bytes) return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
  const auto& failure = bytes.error();
  switch (failure.kind) {
    case FailureKind::NotFound:
      // Callers must test the result first and the optional second.
      return std::optional<std::vector<std::uint8_t>>{};
    case FailureKind::Link:
    case FailureKind::NotRegular:
      return std::unexpected(VpnError::config(fmt::format("{} must be a private regular file", path.string())));
    case FailureKind::TooLarge:
      return std::unexpected(VpnError::config(fmt::format("{} exceeds its size limit", path.string())));
    default:  // a directory is no file to read: refused as its open would have been
      return std::unexpected(
          VpnError::config(fmt::format("cannot access {} {}: {}", label, path.string(), failure.error.text())));
  }
}

}  // namespace mesh_vpn::private_file
