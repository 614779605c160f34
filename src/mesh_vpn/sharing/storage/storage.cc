#include "mesh_vpn/sharing/storage/storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/io_error.h"
#include "common/log.h"

namespace mesh_vpn::sharing::storage {

namespace {

void report_failure(const std::filesystem::path& path, const common::IoError& error) {
  common::log::warn("mesh_vpn::sharing::storage", "an unfinished download could not be removed",
                    {{"path", path.string()}, {"error", error.text()}});
}

}  // namespace

void remove_unfinished_download(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  report_failure(path, common::IoError::last());
}

void remove_unfinished_download(int folder_fd, const std::filesystem::path& folder, std::string_view name) {
  const std::string entry(name);
  if (::unlinkat(folder_fd, entry.c_str(), 0) == 0 || errno == ENOENT) return;
  report_failure(folder / entry, common::IoError::last());
}

}  // namespace mesh_vpn::sharing::storage
