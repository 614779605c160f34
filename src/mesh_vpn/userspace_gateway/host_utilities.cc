#include "mesh_vpn/userspace_gateway/host_utilities.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/time.h"
#include "common/unique_fd.h"
#include "mesh_vpn/host_pairing/host_pairing.h"
#include "mesh_vpn/host_pairing/registration_api.h"
#include "mesh_vpn/sharing/storage/storage.h"
#include "mesh_vpn/storage/file_name.h"
#include "mesh_vpn/storage/home_settings.h"
#include "vantor_client_lib/file_transfer/safe_file_name.h"

namespace mesh_vpn::userspace_gateway::host_utilities {

common::Result<void, VpnError> save_access_password_verifier(const std::filesystem::path& directory,
                                                            std::optional<std::string_view> verifier) {
  return storage::home_settings::store_access_password(directory, verifier);
}

common::Result<std::shared_ptr<host_pairing::website_client::WebsiteClient>, VpnError> pairing_api_client(
    host_pairing::website_client::Settings settings) {
  return host_pairing::build_api_client(std::move(settings));
}

std::string sha256_hex(std::string_view bytes) { return host_pairing::sha256_hex(bytes); }

common::Result<std::uint64_t, VpnError> unix_time_seconds(std::chrono::system_clock::time_point now) {
  auto seconds = common::time::unix_time_seconds(now);
  if (!seconds) return std::unexpected(VpnError::state("system clock is before the Unix epoch"));
  return *seconds;
}

common::Result<std::uint64_t, VpnError> unix_time_seconds() { return unix_time_seconds(std::chrono::system_clock::now()); }

namespace {

common::Result<void, common::IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::IoError::last());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

common::Result<std::filesystem::path, common::IoError> save_with_unique_name(const std::filesystem::path& directory,
                                                                           std::string_view requested,
                                                                           const std::array<std::uint8_t, 16>& identifier,
                                                                           std::span<const std::uint8_t> contents) {
  const std::string safe = vantor_client_lib::file_transfer::safe_file_name(requested);
  const file_name::SplitName split = file_name::split(safe);
  const std::string last = fmt::format(" ({})", common::hex::encode(identifier));
  for (int attempt = 0; attempt <= 100; ++attempt) {
    std::string name = attempt == 0    ? safe
                       : attempt < 100 ? file_name::compose_candidate(split, fmt::format(" ({})", attempt))
                                       : file_name::compose_candidate(split, last);
    std::filesystem::path path = directory / name;
    // O_EXCL with O_CREAT refuses any existing entry, a link included, without following it.
    common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::unexpected(common::IoError::last());
    }
    if (auto written = write_all(fd.get(), contents); !written) {
      fd.reset();
      sharing::storage::remove_unfinished_download(path);
      return std::unexpected(written.error());
    }
    if (::close(fd.release()) != 0) {
      const common::IoError error = common::IoError::last();
      sharing::storage::remove_unfinished_download(path);
      return std::unexpected(error);
    }
    return path;
  }
  return std::unexpected(common::IoError(EEXIST));
}

}  // namespace mesh_vpn::userspace_gateway::host_utilities
