// Administrators-only storage: the owner and access checks that every private file and directory
// of the host passes, and the chain of administrators-only directories that the service keeps its
// state and log in.
//
// "Administrators" is root (uid 0); a host user may be trusted beside it. An object passes when it
// is itself (no symbolic link, the expected kind, a file with a single link), is owned by root or
// the host user, and grants no write access to group or others.
//
//   common::UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
//   if (auto ok = platform::protected_storage::check_protected_handle(fd.get(), ObjectKind::File, uid); !ok)
//     return std::unexpected(to_my_error(ok.error()));
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_format.h"
#include "common/io_error.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace platform::protected_storage {

// The prefix of every storage-check reason, as the host reports it.
inline constexpr std::string_view kCheckPrefix = "Windows admin-only storage check failed: ";
// How the VPN runtime displays a security failure; the reclaim text embeds these display texts.
inline constexpr std::string_view kSecurityDisplayPrefix = "security validation failed: ";

// The reasons of a storage-check failure.
inline constexpr std::string_view kLinkedOrWrongKind = "protected path is linked, redirected or of the wrong kind";
inline constexpr std::string_view kUntrustedOwner = "protected path owner is not SYSTEM, Administrators or the host user";
inline constexpr std::string_view kUntrustedWrites = "protected path permits writes from an untrusted principal";
inline constexpr std::string_view kNoAccessList = "protected path has no access control list";
inline constexpr std::string_view kObjectGrant = "protected path carries an unsupported object grant";
inline constexpr std::string_view kBaseNotAbsolute = "protected directory base is not absolute";
inline constexpr std::string_view kLinkedOrNotDirectory = "protected path is linked or not a directory";
inline constexpr std::string_view kReclaimedNotEmpty = "the reclaimed directory holds entries created by another account";

// Either a storage-check failure (a reason) or an operating-system error.
class [[nodiscard]] StorageError {
 public:
  static StorageError check(std::string reason) { return StorageError(std::move(reason)); }
  static StorageError io(common::IoError error) { return StorageError(std::move(error)); }

  bool is_check() const { return !io_.has_value(); }
  // The reason of a storage-check failure (empty for an operating-system error).
  const std::string& reason() const { return reason_; }
  const common::IoError* io_error() const { return io_ ? &*io_ : nullptr; }
  // "Windows admin-only storage check failed: " + reason: the text of the security error.
  std::string check_text() const;
  // The display text: "security validation failed: " + check_text(), or the system's error text.
  std::string text() const;

 private:
  explicit StorageError(std::string reason) : reason_(std::move(reason)) {}
  explicit StorageError(common::IoError error) : io_(std::move(error)) {}
  std::string reason_;
  std::optional<common::IoError> io_;
};

enum class ObjectKind { Directory, File };

// The owner and access entries of an object, as the check reads them. A Linux object always has
// a list (its mode bits: the owner's, the group's, which with an access control list present are
// its mask, and the others'); a list that is missing or holds object grants comes only from
// descriptors of other systems, which the check refuses all the same.
struct AccessEntry {
  enum class Type { Allow, AllowCallback, ObjectAllow, ObjectAllowCallback, Other };
  Type type = Type::Allow;
  bool grants_write = false;
  // The user the entry names; nullopt for a group or everyone, which are never trusted.
  std::optional<uid_t> user;
};
struct SecurityDescriptor {
  std::optional<uid_t> owner;
  std::optional<std::vector<AccessEntry>> entries;
};

// The descriptor of the object behind `st`: its owner and one entry per class of the mode bits.
SecurityDescriptor descriptor_of(const struct stat& st);
// Checks a descriptor: the owner is root or `host_user`, a list is present, no object grant, and
// no write grant to a principal other than root or `host_user`. Deny and other entries are skipped.
common::Result<void, StorageError> check_descriptor(const SecurityDescriptor& descriptor, std::optional<uid_t> host_user);

// Checks the object behind `fd` (opened with O_NOFOLLOW, or O_PATH|O_NOFOLLOW so that a link is
// seen as itself), in this order: kind (a link, the wrong kind, a file with several links), then
// its descriptor (owner root or `host_user`, writes by group or others).
common::Result<void, StorageError> check_protected_handle(int fd, ObjectKind expected,
                                                         std::optional<uid_t> host_user);

// An opened chain of protected directories: the full path and one held descriptor per component,
// in component order. Each descriptor is an O_PATH handle usable as the directory of *at() calls;
// the chain is released when the value goes.
struct ProtectedDirectoryChain {
  std::filesystem::path path;
  std::vector<common::UniqueFd> handles;
};

// Creates (mode 0700) or verifies each component below `base`, each opened relative to the one
// before it. A component that fails the check is reclaimed when it is an empty directory: owner
// root, mode 0700, access control list entries removed. Failures close every handle taken so far;
// directories made so far stay.
common::Result<ProtectedDirectoryChain, StorageError> open_protected_directory(
    const std::filesystem::path& base, std::span<const std::string> components);

}  // namespace platform::protected_storage

template <>
inline constexpr bool common::kFormatsAsText<platform::protected_storage::StorageError> = true;
