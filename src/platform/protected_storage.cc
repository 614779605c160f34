#include "platform/protected_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "common/result.h"

namespace platform::protected_storage {

std::string StorageError::check_text() const { return std::string(kCheckPrefix) + reason_; }

std::string StorageError::text() const {
  if (io_) return io_->text();
  return std::string(kSecurityDisplayPrefix) + check_text();
}

namespace {

using Result = common::Result<void, StorageError>;

StorageError last_io() { return StorageError::io(common::IoError::last()); }

bool single_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Opens a component as itself (a link is not followed), for checking and for holding.
common::Result<common::UniqueFd, StorageError> open_verify(int parent, const std::string& name) {
  common::UniqueFd fd(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(last_io());
  return fd;
}

// Removes any access control list so that the mode bits alone decide access; file systems
// without ACL support have none to remove.
Result clear_acls(int fd) {
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (::fremovexattr(fd, name) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
      return std::unexpected(last_io());
    }
  }
  return {};
}

// Takes over a component that failed the check: root becomes its owner, its mode 0700, and it
// must then be empty (anything inside was placed by somebody else).
Result take_over(int parent, const std::string& name) {
  common::UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(StorageError::check(std::string(kLinkedOrNotDirectory)));
    return std::unexpected(last_io());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_io());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(StorageError::check(std::string(kLinkedOrNotDirectory)));
  if (::fchown(fd.get(), 0, 0) != 0) return std::unexpected(last_io());
  if (::fchmod(fd.get(), 0700) != 0) return std::unexpected(last_io());
  if (auto cleared = clear_acls(fd.get()); !cleared) return cleared;

  int listing = ::dup(fd.get());
  if (listing < 0) return std::unexpected(last_io());
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return std::unexpected(last_io());
  }
  bool empty = true;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) empty = false;  // an error in place of an entry counts as an entry
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    empty = false;
    break;
  }
  ::closedir(dir);
  if (!empty) return std::unexpected(StorageError::check(std::string(kReclaimedNotEmpty)));
  return {};
}

common::Result<common::UniqueFd, StorageError> reclaim(int parent, const std::string& name, const std::filesystem::path& path,
                                              const StorageError& check_error) {
  if (auto taken = take_over(parent, name); !taken) {
    return std::unexpected(StorageError::check(path.string() + " was created by another account (" + check_error.text() +
                                               ") and could not be reclaimed (" + taken.error().text() +
                                               "); remove it as an administrator"));
  }
  auto fd = open_verify(parent, name);
  if (!fd) return fd;
  if (auto ok = check_protected_handle(fd->get(), ObjectKind::Directory, std::nullopt); !ok) {
    return std::unexpected(ok.error());
  }
  return fd;
}

}  // namespace

SecurityDescriptor descriptor_of(const struct stat& st) {
  using Type = AccessEntry::Type;
  // With an access control list present the group bits are its mask, so a write grant to any
  // named user or group shows in the group entry as well.
  return SecurityDescriptor{
      .owner = st.st_uid,
      .entries = std::vector<AccessEntry>{
          {Type::Allow, (st.st_mode & S_IWUSR) != 0, st.st_uid},
          {Type::Allow, (st.st_mode & S_IWGRP) != 0, std::nullopt},
          {Type::Allow, (st.st_mode & S_IWOTH) != 0, std::nullopt},
      }};
}

common::Result<void, StorageError> check_descriptor(const SecurityDescriptor& descriptor, std::optional<uid_t> host_user) {
  auto trusted = [&](std::optional<uid_t> user) { return user && (*user == 0 || (host_user && *user == *host_user)); };
  if (!trusted(descriptor.owner)) return std::unexpected(StorageError::check(std::string(kUntrustedOwner)));
  if (!descriptor.entries) return std::unexpected(StorageError::check(std::string(kNoAccessList)));
  for (const auto& entry : *descriptor.entries) {
    switch (entry.type) {
      case AccessEntry::Type::Allow:
      case AccessEntry::Type::AllowCallback:
        if (entry.grants_write && !trusted(entry.user)) {
          return std::unexpected(StorageError::check(std::string(kUntrustedWrites)));
        }
        break;
      case AccessEntry::Type::ObjectAllow:
      case AccessEntry::Type::ObjectAllowCallback:
        return std::unexpected(StorageError::check(std::string(kObjectGrant)));
      case AccessEntry::Type::Other:
        break;
    }
  }
  return {};
}

common::Result<void, StorageError> check_protected_handle(int fd, ObjectKind expected, std::optional<uid_t> host_user) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_io());
  bool kind_ok = expected == ObjectKind::Directory ? S_ISDIR(st.st_mode) : (S_ISREG(st.st_mode) && st.st_nlink <= 1);
  if (!kind_ok) return std::unexpected(StorageError::check(std::string(kLinkedOrWrongKind)));
  return check_descriptor(descriptor_of(st), host_user);
}

common::Result<ProtectedDirectoryChain, StorageError> open_protected_directory(const std::filesystem::path& base,
                                                                              std::span<const std::string> components) {
  if (components.empty() || !base.is_absolute()) {
    return std::unexpected(StorageError::check(std::string(kBaseNotAbsolute)));
  }
  for (const auto& name : components) {
    if (!single_component(name)) return std::unexpected(StorageError::check(std::string(kBaseNotAbsolute)));
  }
  common::UniqueFd base_fd(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base_fd) return std::unexpected(last_io());

  ProtectedDirectoryChain chain{base, {}};
  chain.handles.reserve(components.size());
  int parent = base_fd.get();
  for (const auto& name : components) {
    chain.path /= name;
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_io());
    auto fd = open_verify(parent, name);
    if (!fd) return std::unexpected(fd.error());
    if (auto ok = check_protected_handle(fd->get(), ObjectKind::Directory, std::nullopt); !ok) {
      fd->reset();
      fd = reclaim(parent, name, chain.path, ok.error());
      if (!fd) return std::unexpected(fd.error());
    }
    parent = fd->get();
    chain.handles.push_back(std::move(*fd));
  }
  return chain;
}

}  // namespace platform::protected_storage
