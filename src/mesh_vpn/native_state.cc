#include "mesh_vpn/native_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mesh_vpn/windows_service.h"
#include "platform/unique_fd.h"

namespace mesh_vpn::native_state {
namespace {

namespace fs = std::filesystem;

VpnError removal_error(int code, const fs::path& path) {
  return VpnError::io(common::IoError(code, fmt::format("cannot remove {}: {}", path.string(), common::IoError(code).text())));
}

// Removes `name` below the open directory `parent`: a directory after its contents, anything
// else (a link among them) by unlinking the entry itself. The directory is entered through a
// descriptor opened without following links, so an entry swapped for a link meanwhile fails to
// open instead of leading elsewhere.
std::expected<void, VpnError> remove_entry(int parent, const std::string& name, const fs::path& path) {
  struct stat st{};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(removal_error(errno, path));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(removal_error(errno, path));
    return {};
  }
  platform::UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(removal_error(errno, path));
  std::vector<std::string> names;
  {
    int listing = ::dup(dir.get());
    if (listing < 0) return std::unexpected(removal_error(errno, path));
    DIR* d = ::fdopendir(listing);
    if (d == nullptr) {
      int code = errno;
      ::close(listing);
      return std::unexpected(removal_error(code, path));
    }
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    int code = errno;
    ::closedir(d);
    if (code != 0) return std::unexpected(removal_error(code, path));
  }
  for (const auto& entry : names) {
    if (auto ok = remove_entry(dir.get(), entry, path / entry); !ok) return ok;
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return std::unexpected(removal_error(errno, path));
  }
  return {};
}

}  // namespace

std::expected<void, VpnError> remove_native_forwarding_directory() {
  auto program_data = windows_service::protected_program_data_dir();
  if (!program_data) return std::unexpected(program_data.error());
  platform::UniqueFd base(::open(program_data->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base) {
    if (errno == ENOENT) return {};  // no ProgramData, so no directory below it
    return std::unexpected(removal_error(errno, *program_data / kNativeForwardingDirectory));
  }
  std::string name(kNativeForwardingDirectory);
  return remove_entry(base.get(), name, *program_data / name);
}

}  // namespace mesh_vpn::native_state
