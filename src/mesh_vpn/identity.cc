/*
 * Turns a 32-byte seed file into a signing key, and makes that file when it is missing. Reads go
 * through read_key_bytes, which sorts the file failures, then from_key_bytes, which checks the
 * length. Creation generates a key and returns it only once its seed is stored. No state is kept
 * between calls, so the file alone decides which identity is used.
 */
#include "mesh_vpn/identity.h"

#include "common/random.h"
#include "platform/private_file.h"

namespace mesh_vpn::identity {
namespace asym = relay_lib::crypto::asymmetric;

std::expected<SigningKey, VpnError> from_key_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // A 31-byte file passes the bounded read and is refused here; a 33-byte one already fails there
  // as TooLarge, with the same text. The fixed-size span below has undefined behaviour for any
  // other length.
  if (bytes.size() != 32) return std::unexpected(VpnError::identity(path, "identity must contain exactly 32 bytes"));
  return asym::signing_key_from_seed(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

std::expected<SigningKey, common::IoError> create_key_file(const std::filesystem::path& path) {
  // A bare file name has no parent path, so there is no directory to create.
  if (path.has_parent_path()) {
    if (auto r = platform::private_file::create_private_directories(path.parent_path()); !r) {
      return std::unexpected(r.error().error);
    }
  }
  auto [key, id] = asym::generate_signing_key();
  if (auto r = write_new_key_file(path, *key); !r) return std::unexpected(r.error());
  return key;
}

std::expected<void, common::IoError> write_new_key_file(const std::filesystem::path& path, const asym::LocalSigningKey& key) {
  if (auto r = platform::private_file::create_new(path, key.seed()); !r) return std::unexpected(r.error().error);
  return {};
}

VpnError key_file_failure(const std::filesystem::path& path, const common::IoError& failure) {
  return VpnError::identity(path, failure.text());
}

namespace {

// The key file's bytes: opened without following a link and without blocking, a regular file
// only, at most one byte more than a key so that a longer file is caught.
std::expected<std::vector<std::uint8_t>, VpnError> read_key_bytes(const std::filesystem::path& path, bool& not_found) {
  using platform::private_file::FailureKind;
  auto bytes = platform::private_file::read(path, 32);
  // Reported separately because the VpnError returned below no longer carries the kind, and
  // load_or_create must tell a missing file from other failures.
  not_found = !bytes && bytes.error().kind == FailureKind::NotFound;
  if (bytes) return std::move(*bytes);
  switch (bytes.error().kind) {
    case FailureKind::Directory:
    case FailureKind::NotRegular:
      return std::unexpected(VpnError::identity(path, "identity must be a private regular file"));
    case FailureKind::TooLarge:
      return std::unexpected(VpnError::identity(path, "identity must contain exactly 32 bytes"));
    default:
      return std::unexpected(key_file_failure(path, bytes.error().error));
  }
}

}  // namespace

std::expected<SigningKey, VpnError> read_key_file(const std::filesystem::path& path) {
  bool not_found = false;
  auto bytes = read_key_bytes(path, not_found);
  if (!bytes) return std::unexpected(bytes.error());
  auto key = from_key_bytes(path, *bytes);
  // Runs also when the length was refused, so the seed bytes do not linger in this buffer on
  // either path.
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
  // Only a missing file leads to creation. An unreadable or wrongly sized one stays an error, so
  // an existing identity is not replaced.
  if (!not_found) return std::unexpected(bytes.error());
  auto created = create_key_file(path);
  if (created) return *created;
  // Another process created the file in between: its identity is the one to use.
  if (created.error().already_exists()) return read_key_file(path);
  return std::unexpected(key_file_failure(path, created.error()));
}

// Does not create a key: a missing file is an error here.
std::expected<std::string, VpnError> public_id_of_file(const std::filesystem::path& path) {
  auto key = read_key_file(path);
  if (!key) return std::unexpected(key.error());
  return (*key)->identity().text();
}

}  // namespace mesh_vpn::identity
