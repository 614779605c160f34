#include "platform/key_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/unique_fd.h"
#include "common/utf8.h"
#include "platform/known_folders.h"
#include "platform/private_file.h"
#include "platform/protected_storage.h"

namespace platform::key_store {
namespace {

namespace fs = std::filesystem;
namespace ps = platform::protected_storage;
using Kind = Failure::Kind;

Failure failure(Kind kind, std::string message, std::optional<common::IoError> io = std::nullopt) {
  return Failure{kind, std::move(io), std::move(message)};
}

Failure storage_failure(Kind kind, const fs::path& path, const ps::StorageError& error) {
  if (error.is_check()) return failure(kind, path.string() + ": " + error.check_text());
  return failure(kind, path.string() + ": " + error.io_error()->text(), *error.io_error());
}

bool single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The directory components from the root's parent down to the key: the root's own name,
// "registry", the hive, then the key path.
common::Result<std::vector<std::string>, Failure> key_components(const fs::path& root, std::string_view hive,
                                                                 std::string_view key, std::string_view name) {
  std::vector<std::string> components;
  const std::string root_name = root.filename().string();
  if (!root.is_absolute() || !single_component(root_name)) {
    return std::unexpected(failure(Kind::Name, "the key store root " + root.string() + " is not an absolute directory path"));
  }
  components.push_back(root_name);
  components.emplace_back("registry");
  components.emplace_back(hive);
  for (std::size_t at = 0;;) {
    std::size_t slash = key.find('/', at);
    components.emplace_back(key.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  for (std::size_t i = 1; i < components.size(); ++i) {
    if (!single_component(components[i])) {
      return std::unexpected(failure(Kind::Name, "invalid registry key " + std::string(hive) + "/" + std::string(key)));
    }
  }
  if (!single_component(name)) return std::unexpected(failure(Kind::Name, "invalid registry value name " + std::string(name)));
  return components;
}

}  // namespace

fs::path state_root() { return known_folders::program_data() / "ostrevane"; }

common::Result<std::optional<std::string>, Failure> read_value(const fs::path& root, std::string_view hive,
                                                               std::string_view key, std::string_view name,
                                                               std::size_t limit) {
  auto components = key_components(root, hive, key, name);
  if (!components) return std::unexpected(components.error());
  fs::path path = root.parent_path();
  common::UniqueFd dir(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return std::nullopt;
    const common::IoError error = common::IoError::last();
    return std::unexpected(failure(Kind::Key, path.string() + ": " + error.text(), error));
  }
  // Each level is opened as itself below the one before it and checked before it is entered.
  for (const auto& component : *components) {
    path /= component;
    common::UniqueFd next(::openat(dir.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ENOENT) return std::nullopt;
      const common::IoError error = common::IoError::last();
      return std::unexpected(failure(Kind::Key, path.string() + ": " + error.text(), error));
    }
    if (auto ok = ps::check_protected_handle(next.get(), ps::ObjectKind::Directory, std::nullopt); !ok) {
      return std::unexpected(storage_failure(Kind::Key, path, ok.error()));
    }
    dir = std::move(next);
  }

  path /= std::string(name);
  common::UniqueFd fd(::openat(dir.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    const common::IoError error = common::IoError::last();
    return std::unexpected(failure(Kind::Value, path.string() + ": " + error.text(), error));
  }
  if (auto ok = ps::check_protected_handle(fd.get(), ps::ObjectKind::File, std::nullopt); !ok) {
    return std::unexpected(storage_failure(Kind::Value, path, ok.error()));
  }
  private_file::OpenFile file{std::move(fd), path, limit};
  auto bytes = private_file::read_open(file);
  if (!bytes) return std::unexpected(failure(Kind::Value, bytes.error().text(), bytes.error().error));
  std::string text(bytes->begin(), bytes->end());
  if (!common::utf8::is_valid(text)) {
    return std::unexpected(failure(Kind::Value, path.string() + ": the value is not UTF-8 text", common::IoError(EILSEQ)));
  }
  return text;
}

common::Result<void, Failure> write_value(const fs::path& root, std::string_view hive, std::string_view key,
                                          std::string_view name, std::string_view text) {
  auto components = key_components(root, hive, key, name);
  if (!components) return std::unexpected(components.error());
  auto chain = ps::open_protected_directory(root.parent_path(), *components);
  if (!chain) return std::unexpected(storage_failure(Kind::Key, root, chain.error()));
  auto written = private_file::replace(chain->path / std::string(name), text);
  if (!written) return std::unexpected(failure(Kind::Write, written.error().text(), written.error().error));
  return {};
}

}  // namespace platform::key_store

namespace platform::key_store {
namespace {

Failure io_failure(Kind kind, const std::filesystem::path& path) {
  const common::IoError error = common::IoError::last();
  return failure(kind, path.string() + ": " + error.text(), error);
}

// The named directory below `dir`, never through a link; created 0700 when missing and `create`.
common::Result<std::optional<Key>, Failure> open_directory_at(int dir, const std::filesystem::path& path,
                                                              const std::string& name, bool create) {
  common::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ENOENT && create) {
    if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io_failure(Kind::Key, path));
    fd = common::UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(io_failure(Kind::Key, path));
  }
  return Key{std::move(fd), path};
}

common::Result<std::vector<std::string>, Failure> entries(const Key& key, bool directories) {
  common::UniqueFd copy(::openat(key.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy) return std::unexpected(io_failure(Kind::Key, key.path));
  DIR* listing = ::fdopendir(copy.release());
  if (listing == nullptr) return std::unexpected(io_failure(Kind::Key, key.path));
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name.starts_with(".tmp")) continue;
    struct stat st {};
    if (::fstatat(key.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) == directories) names.push_back(name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

common::Result<std::optional<Key>, Failure> open_key(const fs::path& root, std::string_view hive, std::string_view key,
                                                     bool create) {
  const std::size_t slash = key.rfind('/');
  if (slash == std::string_view::npos) return std::unexpected(failure(Kind::Name, "invalid registry key " + std::string(key)));
  const std::string last(key.substr(slash + 1));
  auto components = key_components(root, hive, key.substr(0, slash), last);
  if (!components) return std::unexpected(components.error());
  fs::path path = root.parent_path();
  common::UniqueFd dir;
  if (create) {
    auto chain = ps::open_protected_directory(path, *components);
    if (!chain) return std::unexpected(storage_failure(Kind::Key, root, chain.error()));
    dir = std::move(chain->handles.back());
    path = chain->path;
  } else {
    dir = common::UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(io_failure(Kind::Key, path));
    for (const auto& component : *components) {
      path /= component;
      common::UniqueFd next(::openat(dir.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(io_failure(Kind::Key, path));
      }
      if (auto ok = ps::check_protected_handle(next.get(), ps::ObjectKind::Directory, std::nullopt); !ok) {
        return std::unexpected(storage_failure(Kind::Key, path, ok.error()));
      }
      dir = std::move(next);
    }
  }
  return open_directory_at(dir.get(), path / last, last, create);
}

common::Result<std::optional<Key>, Failure> open_subkey(const Key& key, std::string_view name, bool create) {
  if (!single_component(name)) return std::unexpected(failure(Kind::Name, "invalid registry key " + std::string(name)));
  return open_directory_at(key.fd.get(), key.path / std::string(name), std::string(name), create);
}

common::Result<std::pair<uid_t, mode_t>, Failure> owner_and_mode(const Key& key) {
  struct stat st {};
  if (::fstat(key.fd.get(), &st) != 0) return std::unexpected(io_failure(Kind::Key, key.path));
  return std::pair{st.st_uid, st.st_mode};
}

common::Result<std::vector<std::string>, Failure> subkey_names(const Key& key) { return entries(key, true); }
common::Result<std::vector<std::string>, Failure> value_names(const Key& key) { return entries(key, false); }

common::Result<std::optional<std::string>, Failure> read(const Key& key, std::string_view name, std::size_t limit) {
  if (!single_component(name)) return std::unexpected(failure(Kind::Name, "invalid registry value name " + std::string(name)));
  const fs::path path = key.path / std::string(name);
  common::UniqueFd fd(::openat(key.fd.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(io_failure(Kind::Value, path));
  }
  if (auto ok = ps::check_protected_handle(fd.get(), ps::ObjectKind::File, std::nullopt); !ok) {
    return std::unexpected(storage_failure(Kind::Value, path, ok.error()));
  }
  private_file::OpenFile file{std::move(fd), path, limit};
  auto bytes = private_file::read_open(file);
  if (!bytes) return std::unexpected(failure(Kind::Value, bytes.error().text(), bytes.error().error));
  return std::string(bytes->begin(), bytes->end());
}

common::Result<void, Failure> write(const Key& key, std::string_view name, std::string_view text) {
  if (!single_component(name)) return std::unexpected(failure(Kind::Name, "invalid registry value name " + std::string(name)));
  auto written = private_file::replace(key.path / std::string(name), text);
  if (!written) return std::unexpected(failure(Kind::Write, written.error().text(), written.error().error));
  return {};
}

common::Result<void, Failure> delete_subkey(const Key& key, std::string_view name) {
  auto sub = open_subkey(key, name, false);
  if (!sub) return std::unexpected(sub.error());
  if (!*sub) return {};
  const fs::path path = (*sub)->path;
  auto nested = subkey_names(**sub);
  if (!nested) return std::unexpected(nested.error());
  if (!nested->empty()) return std::unexpected(failure(Kind::Key, path.string() + ": the key holds subkeys"));
  common::UniqueFd copy(::openat((*sub)->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy) return std::unexpected(io_failure(Kind::Key, path));
  DIR* listing = ::fdopendir(copy.release());
  if (listing == nullptr) return std::unexpected(io_failure(Kind::Key, path));
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") names.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const auto& value : names) {
    if (::unlinkat((*sub)->fd.get(), value.c_str(), 0) != 0) return std::unexpected(io_failure(Kind::Write, path / value));
  }
  if (::unlinkat(key.fd.get(), std::string(name).c_str(), AT_REMOVEDIR) != 0) {
    return std::unexpected(io_failure(Kind::Write, path));
  }
  if (::fsync(key.fd.get()) != 0) return std::unexpected(io_failure(Kind::Write, key.path));
  return {};
}

}  // namespace platform::key_store
