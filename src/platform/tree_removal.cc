#include "platform/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/io_error.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace platform::tree_removal {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::string Failure::text() const { return path.string() + ": " + common::IoError(code).text(); }

namespace {

std::unexpected<Failure> failure(const fs::path& path, int code) { return std::unexpected(Failure{path, code}); }

// The names in the open directory `dir`, without "." and "..".
common::Result<std::vector<std::string>, int> list(int dir) {
  int listing = ::dup(dir);
  if (listing < 0) return std::unexpected(errno);
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    int code = errno;
    ::close(listing);
    return std::unexpected(code);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  int code = errno;
  ::closedir(d);
  if (code != 0) return std::unexpected(code);
  return names;
}

// Removes `name` below the open directory `parent`: a directory after its contents, anything
// else (a link among them) by unlinking the entry itself.
common::Result<void, Failure> remove_entry(int parent, const std::string& name, const fs::path& path) {
  struct stat st{};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return failure(path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return failure(path, errno);
    return {};
  }
  common::UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return failure(path, errno);
  auto names = list(dir.get());
  if (!names) return failure(path, names.error());
  for (const auto& entry : *names) {
    if (auto removed = remove_entry(dir.get(), entry, path / entry); !removed) return removed;
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return failure(path, errno);
  return {};
}

}  // namespace

common::Result<void, Failure> remove_tree(const fs::path& path) {
  fs::path target = path.lexically_normal();
  if (!target.has_filename()) target = target.parent_path();  // "dir/" names "dir"
  const fs::path parent_path = target.has_parent_path() ? target.parent_path() : fs::path(".");
  common::UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    if (errno == ENOENT) return {};  // nothing below a missing parent
    return failure(path, errno);
  }
  return remove_entry(parent.get(), target.filename().string(), path);
}

common::Result<void, Failure> remove_tree_below(const fs::path& base, const fs::path& relative) {
  const fs::path path = base / relative;
  std::vector<std::string> levels;
  for (const auto& part : relative) {
    if (part.empty()) continue;  // a trailing slash
    if (part == "." || part == ".." || part.is_absolute()) return failure(path, EINVAL);
    levels.push_back(part.string());
  }
  if (levels.empty()) return failure(path, EINVAL);
  common::UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno == ENOENT ? common::Result<void, Failure>{} : failure(path, errno);
  for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
    common::UniqueFd next(::openat(dir.get(), levels[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      int code = errno;
      if (code == ENOENT) return {};
      struct stat st{};
      if (code == ENOTDIR && ::fstatat(dir.get(), levels[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        code = ELOOP;  // a link, not followed
      }
      return failure(path, code);
    }
    dir = std::move(next);
  }
  return remove_entry(dir.get(), levels.back(), path);
}

}  // namespace platform::tree_removal
