// Received files on the host's disk: a verified download moved to a free name, and the removal
// of a download that could not be completed.
//
//   sharing::storage::remove_unfinished_download(dir / "report (2).pdf");   // gone, or a WARN line
//   sharing::storage::remove_unfinished_download(folder_fd, folder, name);  // the same, by descriptor
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace mesh_vpn::sharing::storage {

// Deletes the partly written file. A missing file is no error; any other failure is only logged
// (WARN "an unfinished download could not be removed"), as the caller already has an error to
// return.
void remove_unfinished_download(const std::filesystem::path& path);

// The same for the entry `name` of the folder open as `folder_fd`: removed through the descriptor,
// so that the folder's path being swapped for a link meanwhile cannot lead the removal elsewhere.
// `folder` is the folder's path, for the log line only.
void remove_unfinished_download(int folder_fd, const std::filesystem::path& folder, std::string_view name);

// A partial or stored download file, reached through its folder's descriptor and known by the
// inode it had when it was created, so that nothing put in its place is followed or removed.
struct DownloadFile {
  std::shared_ptr<const common::UniqueFd> folder;
  std::filesystem::path folder_path;
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  std::filesystem::path path() const { return folder_path / name; }
};

// ".<32 lowercase hex digits>.ostrevane-part".
std::string part_file_name(const std::array<std::uint8_t, 16>& id);

// Removes `file` when its folder entry is still the regular file created for it: a missing entry
// is no error; an entry replaced by anything else is left alone with a WARN "an unfinished download
// could not be removed", as is any other failure.
void remove_unfinished_download(const DownloadFile& file);

// Moves the verified download `part` to a free name in its folder: the offered name made safe,
// then "stem (n).ext" for n = 1..99, then "stem (<id in hex>).ext", each reserved with an
// exclusive create that follows no link, so that nothing already at a name is opened or
// replaced. EEXIST when every name is taken; the reserved name is removed again when the move fails.
common::Result<std::filesystem::path, common::IoError> store_download(const DownloadFile& part,
                                                                      std::string_view offered_name,
                                                                      const std::array<std::uint8_t, 16>& id);

}  // namespace mesh_vpn::sharing::storage
