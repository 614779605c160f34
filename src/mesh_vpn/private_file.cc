#include "mesh_vpn/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace mesh_vpn::private_file {

std::expected<std::optional<std::vector<std::uint8_t>>, VpnError> read_bounded(const std::filesystem::path& path,
                                                                                std::size_t max_bytes,
                                                                                std::string_view label) {
  auto access_error = [&](const common::IoError& e) {
    return VpnError::config(fmt::format("cannot access {} {}: {}", label, path.string(), e.text()));
  };
  auto not_private = [&] { return VpnError::config(fmt::format("{} must be a private regular file", path.string())); };

  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>{};
    if (errno == ELOOP) return std::unexpected(not_private());
    return std::unexpected(access_error(common::IoError::last()));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(access_error(common::IoError::last()));
  // A directory is no file to read: refuse it as its open would have been refused.
  if (S_ISDIR(st.st_mode)) return std::unexpected(access_error(common::IoError(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_private());

  auto bytes = read_up_to(fd, max_bytes + 1);
  if (!bytes) return std::unexpected(access_error(bytes.error()));
  if (bytes->size() > max_bytes) {
    return std::unexpected(VpnError::config(fmt::format("{} exceeds its size limit", path.string())));
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

std::expected<std::vector<std::uint8_t>, common::IoError> read_up_to(int fd, std::size_t max_bytes) {
  std::vector<std::uint8_t> bytes(max_bytes);
  std::size_t total = 0;
  while (total < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + total, bytes.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::IoError::last());
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  bytes.resize(total);
  return bytes;
}

std::expected<void, common::IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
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

std::expected<void, common::IoError> sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::IoError::last());
  int rc = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(common::IoError(saved));
  return {};
}

std::expected<void, common::IoError> create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(common::IoError(ENOTDIR));
  }
  if (errno != ENOENT) return std::unexpected(common::IoError::last());
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = create_private_directories(dir.parent_path()); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(common::IoError::last());
  return {};
}

}  // namespace mesh_vpn::private_file
