// Received files on the host's disk: the removal of a download that could not be completed.
//
//   sharing::storage::remove_unfinished_download(dir / "report (2).pdf");   // gone, or a WARN line
#pragma once

#include <filesystem>

namespace mesh_vpn::sharing::storage {

// Deletes the partly written file. A missing file is no error; any other failure is only logged
// (WARN "an unfinished download could not be removed"), as the caller already has an error to
// return.
void remove_unfinished_download(const std::filesystem::path& path);

}  // namespace mesh_vpn::sharing::storage
