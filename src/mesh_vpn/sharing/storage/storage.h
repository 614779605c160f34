// Received files on the host's disk: the removal of a download that could not be completed.
//
//   sharing::storage::remove_unfinished_download(dir / "report (2).pdf");   // gone, or a WARN line
//   sharing::storage::remove_unfinished_download(folder_fd, folder, name);  // the same, by descriptor
#pragma once

#include <filesystem>
#include <string_view>

namespace mesh_vpn::sharing::storage {

// Deletes the partly written file. A missing file is no error; any other failure is only logged
// (WARN "an unfinished download could not be removed"), as the caller already has an error to
// return.
void remove_unfinished_download(const std::filesystem::path& path);

// The same for the entry `name` of the folder open as `folder_fd`: removed through the descriptor,
// so that the folder's path being swapped for a link meanwhile cannot lead the removal elsewhere.
// `folder` is the folder's path, for the log line only.
void remove_unfinished_download(int folder_fd, const std::filesystem::path& folder, std::string_view name);

}  // namespace mesh_vpn::sharing::storage
