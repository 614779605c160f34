/*
 * Creates, stores and reads the files that hold a signing identity's seed. Both reading functions
 * get their bytes from one helper, which opens the file, settles its permissions on the open
 * descriptor and only then reads; the bytes are wiped once a key is made from them. The
 * load-or-create path relies on creation failing when the file already exists, as that failure is
 * how it notices a lost race.
 */
#include "mesh_vpn/storage/identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"
#include "common/random.h"
#include "common/result.h"
#include "platform/private_file.h"

namespace mesh_vpn::storage::identity {
namespace asym = relay_lib::crypto::asymmetric;

common::Result<SigningKey, VpnError> from_key_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // Must come before the conversion: the fixed span takes 32 bytes whatever the input holds, so a
  // 31-byte file would be read past its end.
  if (bytes.size() != 32) return std::unexpected(VpnError::identity(path, "identity must contain exactly 32 bytes"));
  return asym::signing_key_from_seed(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

common::Result<SigningKey, common::IoError> create_key_file(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto r = platform::private_file::create_private_directories(path.parent_path()); !r) {
      return std::unexpected(r.error().error);
    }
  }
  auto [key, id] = asym::generate_signing_key();
  // The new key is returned only after it has been stored; if that fails it is dropped, so no
  // caller works with an identity that a restart would lose.
  if (auto r = write_new_key_file(path, *key); !r) return std::unexpected(r.error());
  return key;
}

common::Result<void, common::IoError> write_new_key_file(const std::filesystem::path& path, const asym::LocalSigningKey& key) {
  if (auto r = platform::private_file::create_new(path, key.seed()); !r) return std::unexpected(r.error().error);
  return {};
}

VpnError key_file_failure(const std::filesystem::path& path, const common::IoError& failure) {
  return VpnError::identity(path, failure.text());
}

namespace {

constexpr std::string_view kTarget = "mesh_vpn::storage::identity";

// A key file that other accounts may read is made private when it is ours (one WARN naming it),
// and refused when it is not or cannot be changed: the key must never stay readable by others.
common::Result<void, VpnError> keep_private(const platform::private_file::OpenFile& file) {
  // Asks the open descriptor, not the path, so mode and owner are those of the very file that is
  // read next.
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return std::unexpected(key_file_failure(file.path, common::IoError::last()));
  // 077 selects the permission bits of group and others: 0600 and 0400 pass, while 0640 leaves 040
  // and goes on to the repair.
  if ((st.st_mode & 077) == 0) return {};
  // Ownership is compared before the mode is changed, so a process running as root also refuses
  // another account's file and does not alter it.
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(VpnError::identity(
        file.path, "identity must be private to its owner, and it belongs to another account that lets others read it"));
  }
  if (::fchmod(file.fd.get(), 0600) != 0) {
    return std::unexpected(VpnError::identity(
        file.path, "identity must be private to its owner and could not be made private: " + common::IoError::last().text()));
  }
  common::log::warn(kTarget, "the identity key file was readable by other accounts; it is now private to its owner",
                    {{"path", file.path.string()}});
  return {};
}

VpnError read_failure(const std::filesystem::path& path, const platform::private_file::Failure& failure) {
  using platform::private_file::FailureKind;
  switch (failure.kind) {
    case FailureKind::Directory:
    case FailureKind::NotRegular:
      return VpnError::identity(path, "identity must be a private regular file");
    // Same text as in `from_key_bytes`: a 33-byte file fails here and a 31-byte file there, but
    // the user reads one message for a wrong length.
    case FailureKind::TooLarge:
      return VpnError::identity(path, "identity must contain exactly 32 bytes");
    default:
      return key_file_failure(path, failure.error);
  }
}

// The key file's bytes: opened without following a link and without blocking, a regular file
// only, private to its owner, at most one byte more than a key so that a longer file is caught.
common::Result<std::vector<std::uint8_t>, VpnError> read_key_bytes(const std::filesystem::path& path, bool& not_found) {
  auto file = platform::private_file::open_for_reading(path, 32);
  // Set before any return, and true only for a missing file; `load_or_create` depends on this
  // distinction.
  not_found = !file && file.error().kind == platform::private_file::FailureKind::NotFound;
  if (!file) return std::unexpected(read_failure(path, file.error()));
  if (auto ok = keep_private(*file); !ok) return std::unexpected(ok.error());
  auto bytes = platform::private_file::read_open(*file);
  if (!bytes) return std::unexpected(read_failure(path, bytes.error()));
  return std::move(*bytes);
}

}  // namespace

common::Result<SigningKey, VpnError> read_key_file(const std::filesystem::path& path) {
  bool not_found = false;
  auto bytes = read_key_bytes(path, not_found);
  if (!bytes) return std::unexpected(bytes.error());
  auto key = from_key_bytes(path, *bytes);
  common::random::wipe(*bytes);
  return key;
}

common::Result<SigningKey, VpnError> load_or_create(const std::filesystem::path& path) {
  bool not_found = false;
  auto bytes = read_key_bytes(path, not_found);
  if (bytes) {
    auto key = from_key_bytes(path, *bytes);
    // Also runs when the length was wrong, so the secret does not linger in freed memory on either
    // outcome.
    common::random::wipe(*bytes);
    return key;
  }
  // Only a missing file may lead to creation. A refused or unreadable one ends here, so that a
  // permission problem does not quietly give the host a new identity.
  if (!not_found) return std::unexpected(bytes.error());
  auto created = create_key_file(path);
  if (created) return *created;
  // Another process created the file in between: its identity is the one to use.
  if (created.error().already_exists()) return read_key_file(path);
  return std::unexpected(key_file_failure(path, created.error()));
}

common::Result<std::string, VpnError> public_id_of_file(const std::filesystem::path& path) {
  // A full read with its permission repair: merely asking for the public id can change the file's
  // mode and log the warning.
  auto key = read_key_file(path);
  if (!key) return std::unexpected(key.error());
  return (*key)->identity().text();
}

}  // namespace mesh_vpn::storage::identity
