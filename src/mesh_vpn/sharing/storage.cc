/*
 * Unlinks one path and treats an entry that is already gone as success; any other errno is logged
 * as a warning, so the caller gets no result to check.
 */
#include "mesh_vpn/sharing/storage.h"

#include <unistd.h>

#include <cerrno>

#include "common/io_error.h"
#include "common/log.h"

namespace mesh_vpn::sharing::storage {

void remove_unfinished_download(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  const common::IoError error = common::IoError::last();
  common::log::warn("mesh_vpn::sharing::storage", "an unfinished download could not be removed",
                    {{"path", path.string()}, {"error", error.text()}});
}

}  // namespace mesh_vpn::sharing::storage
