#include "platform/key_store.h"

#include <fcntl.h>
#include <unistd.h>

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
