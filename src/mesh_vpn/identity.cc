#include "mesh_vpn/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/hex.h"
#include "common/random.h"

namespace mesh_vpn::identity {
namespace asym = relay_lib::crypto::asymmetric;
namespace {

// Creates each missing ancestor of `dir` with mode 0700; existing directories stay as they are.
std::expected<void, common::IoError> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(common::IoError(ENOTDIR));
  }
  if (errno != ENOENT) return std::unexpected(common::IoError::last());
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = create_private_dirs(dir.parent_path()); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(common::IoError::last());
  return {};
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

}  // namespace

std::expected<SigningKey, VpnError> from_key_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return std::unexpected(VpnError::identity(path, "identity must contain exactly 32 bytes"));
  return asym::signing_key_from_seed(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

std::expected<SigningKey, common::IoError> create_key_file(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto r = create_private_dirs(path.parent_path()); !r) return std::unexpected(r.error());
  }
  auto [key, id] = asym::generate_signing_key();
  if (auto r = write_new_key_file(path, *key); !r) return std::unexpected(r.error());
  return key;
}

std::expected<void, common::IoError> write_new_key_file(const std::filesystem::path& path, const asym::LocalSigningKey& key) {
  std::filesystem::path dir = path.parent_path();
  auto suffix = common::random::bytes<8>();
  std::filesystem::path temp = dir / ("." + path.filename().string() + "." + common::hex::encode(suffix) + ".tmp");

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(common::IoError::last());
  auto result = write_all(fd, key.seed());
  if (result && ::fsync(fd) != 0) result = std::unexpected(common::IoError::last());
  ::close(fd);
  // link() fails with EEXIST when any file holds the name: the no-overwrite rule.
  if (result && ::link(temp.c_str(), path.c_str()) != 0) result = std::unexpected(common::IoError::last());
  ::unlink(temp.c_str());
  if (result) result = sync_directory(dir);
  return result;
}

VpnError key_file_failure(const std::filesystem::path& path, const common::IoError& failure) {
  return VpnError::identity(path, failure.text());
}

}  // namespace mesh_vpn::identity
