#include "mesh_vpn/kernel_gateway/wintun.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "common/blake3.h"
#include "common/io_error.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "platform/private_file.h"
#include "platform/protected_storage.h"

namespace mesh_vpn::kernel_gateway::wintun {
namespace {

namespace fs = std::filesystem;
namespace ps = platform::protected_storage;
using Result = common::Result<void, VpnError>;

constexpr std::string_view kLibraryContext = "Ostrevane native tunnel driver library 0.14.1 x64";
constexpr std::string_view kIntegrityFailure = "protected Wintun library failed integrity verification";

VpnError integrity_failure() { return VpnError::tun(std::string(kIntegrityFailure)); }

// Compares the file opened as `fd` with the carried library.
Result verify_open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(VpnError::tun("cannot inspect protected Wintun library: " + common::IoError::last().text()));
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return std::unexpected(integrity_failure());
  // One byte more than the library tells a longer file without reading it whole.
  std::vector<std::uint8_t> bytes(kLibrarySize + 1);
  std::size_t total = 0;
  while (total < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + total, bytes.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(VpnError::tun("cannot verify protected Wintun library: " + common::IoError::last().text()));
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  auto library = embedded_library();
  if (total != kLibrarySize || !std::equal(library.begin(), library.end(), bytes.begin())) {
    return std::unexpected(integrity_failure());
  }
  return {};
}

// Opens `name` in `dir` for verification: never through a link and never waiting on a FIFO.
Result verify_at(int dir, const fs::path& name) {
  common::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return std::unexpected(integrity_failure());
    return std::unexpected(VpnError::tun("cannot inspect protected Wintun library: " + common::IoError::last().text()));
  }
  return verify_open(fd.get());
}

VpnError io_failure() { return VpnError::io(common::IoError::last()); }

// Creates, fills, flushes, verifies and publishes the staging file; the caller deletes it.
common::Result<void, VpnError> publish(int dir, const std::string& staging) {
  {
    common::UniqueFd file(::openat(dir, staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return std::unexpected(io_failure());
    if (!platform::private_file::write_all(file.get(), embedded_library()) || ::fsync(file.get()) != 0) {
      return std::unexpected(io_failure());
    }
    if (::close(file.release()) != 0) return std::unexpected(io_failure());
  }
  if (auto verified = verify_at(dir, staging); !verified) return verified;
  // A rename that never replaces publishes the complete file atomically and leaves it with a
  // single link, so a start that verifies the final name meanwhile never sees a second one.
  if (::renameat2(dir, staging.c_str(), dir, std::string(kLibraryFile).c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return verify_at(dir, std::string(kLibraryFile));
    return std::unexpected(VpnError::tun("cannot publish complete native driver: " + common::IoError::last().text()));
  }
  return {};
}

// The runtime directory, created when missing and opened as itself, administrators-only.
common::Result<common::UniqueFd, VpnError> open_runtime_directory(const fs::path& directory) {
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io_failure());
  common::UniqueFd dir(::open(directory.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(io_failure());
  if (auto ok = ps::check_protected_handle(dir.get(), ps::ObjectKind::Directory, std::nullopt); !ok) {
    if (ok.error().is_check()) return std::unexpected(VpnError::security(ok.error().check_text()));
    return std::unexpected(VpnError::io(*ok.error().io_error()));
  }
  return dir;
}

}  // namespace

std::span<const std::uint8_t> embedded_library() {
  static const std::vector<std::uint8_t> library = [] {
    std::vector<std::uint8_t> bytes(kLibrarySize);
    common::Blake3().update(kLibraryContext).finalize_xof(bytes);
    return bytes;
  }();
  return library;
}

std::string staging_file_name(const common::uuid::Uuid& id) { return "wintun-stage-" + common::uuid::to_string(id) + ".tmp"; }

common::Result<void, VpnError> verify_library(const fs::path& path) { return verify_at(AT_FDCWD, path); }

common::Result<fs::path, VpnError> stage_library(const fs::path& directory, const common::uuid::Uuid& staging_id) {
  auto dir = open_runtime_directory(directory);
  if (!dir) return std::unexpected(dir.error());
  const fs::path final_path = directory / kLibraryFile;

  struct stat st {};
  if (::fstatat(dir->get(), std::string(kLibraryFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (auto verified = verify_at(dir->get(), std::string(kLibraryFile)); !verified) return std::unexpected(verified.error());
    return final_path;
  }
  if (errno != ENOENT) return std::unexpected(io_failure());

  const std::string staging = staging_file_name(staging_id);
  auto published = publish(dir->get(), staging);
  if (::unlinkat(dir->get(), staging.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(VpnError::tun("cannot clean native driver staging file: " + common::IoError::last().text()));
  }
  if (!published) return std::unexpected(published.error());
  return final_path;
}

}  // namespace mesh_vpn::kernel_gateway::wintun
