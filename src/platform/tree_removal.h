// Removing a directory tree without ever leaving it: every directory is entered through a
// descriptor opened without following links, and links inside are removed themselves. A
// directory swapped for a link while the removal runs fails to open instead of leading the
// removal elsewhere, which matters for a host that removes its state as root.
//
//   if (auto gone = platform::tree_removal::remove_tree(state_dir); !gone)
//     report(gone.error().path, gone.error().code);
#pragma once

#include <filesystem>
#include <string>

#include "common/error_format.h"
#include "common/result.h"

namespace platform::tree_removal {

// The entry that could not be removed and the system's error number.
struct Failure {
  std::filesystem::path path;
  int code = 0;
  // "{path}: {system text} (os error N)".
  std::string text() const;
};

// Removes `path` with everything below it; a link at `path` is removed, not followed. A path that
// does not exist (or whose parent does not) is success.
common::Result<void, Failure> remove_tree(const std::filesystem::path& path);

// Removes `base`/`relative` with everything below it. `base` is opened as it is; every level of
// `relative` is opened without following links, so a link in place of one of its directories
// fails (ELOOP) instead of leading the removal elsewhere, and a link at the last level is
// removed itself. A missing level is success; "." and ".." in `relative` are refused (EINVAL).
common::Result<void, Failure> remove_tree_below(const std::filesystem::path& base, const std::filesystem::path& relative);

}  // namespace platform::tree_removal

template <>
inline constexpr bool common::kFormatsAsText<platform::tree_removal::Failure> = true;
