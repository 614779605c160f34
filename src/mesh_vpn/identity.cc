#include "mesh_vpn/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/hex.h"
#include "common/random.h"
#include "mesh_vpn/private_file.h"

namespace mesh_vpn::identity {
namespace asym = relay_lib::crypto::asymmetric;

std::expected<SigningKey, VpnError> from_key_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return std::unexpected(VpnError::identity(path, "identity must contain exactly 32 bytes"));
  return asym::signing_key_from_seed(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

std::expected<SigningKey, common::IoError> create_key_file(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto r = private_file::create_private_directories(path.parent_path()); !r) return std::unexpected(r.error());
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
  auto result = private_file::write_all(fd, key.seed());
  if (result && ::fsync(fd) != 0) result = std::unexpected(common::IoError::last());
  ::close(fd);
  // link() fails with EEXIST when any file holds the name: the no-overwrite rule.
  if (result && ::link(temp.c_str(), path.c_str()) != 0) result = std::unexpected(common::IoError::last());
  ::unlink(temp.c_str());
  if (result) result = private_file::sync_directory(dir);
  return result;
}

VpnError key_file_failure(const std::filesystem::path& path, const common::IoError& failure) {
  return VpnError::identity(path, failure.text());
}

namespace {

// The key file's bytes: opened without following a link and without blocking, a regular file
// only, at most one byte more than a key so that a longer file is caught.
std::expected<std::vector<std::uint8_t>, VpnError> read_key_bytes(const std::filesystem::path& path, bool& not_found) {
  not_found = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    not_found = errno == ENOENT;
    return std::unexpected(key_file_failure(path, common::IoError::last()));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(key_file_failure(path, common::IoError::last()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(VpnError::identity(path, "identity must be a private regular file"));
  std::vector<std::uint8_t> bytes(33);
  std::size_t total = 0;
  while (total < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + total, bytes.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(key_file_failure(path, common::IoError::last()));
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  bytes.resize(total);
  return bytes;
}

}  // namespace

std::expected<SigningKey, VpnError> read_key_file(const std::filesystem::path& path) {
  bool not_found = false;
  auto bytes = read_key_bytes(path, not_found);
  if (!bytes) return std::unexpected(bytes.error());
  auto key = from_key_bytes(path, *bytes);
  common::random::wipe(*bytes);
  return key;
}

std::expected<SigningKey, VpnError> load_or_create(const std::filesystem::path& path) {
  bool not_found = false;
  auto bytes = read_key_bytes(path, not_found);
  if (bytes) {
    auto key = from_key_bytes(path, *bytes);
    common::random::wipe(*bytes);
    return key;
  }
  if (!not_found) return std::unexpected(bytes.error());
  auto created = create_key_file(path);
  if (created) return *created;
  // Another process created the file in between: its identity is the one to use.
  if (created.error().already_exists()) return read_key_file(path);
  return std::unexpected(key_file_failure(path, created.error()));
}

std::expected<std::string, VpnError> public_id_of_file(const std::filesystem::path& path) {
  auto key = read_key_file(path);
  if (!key) return std::unexpected(key.error());
  return (*key)->identity().text();
}

}  // namespace mesh_vpn::identity
