// The setup token's file: the one-time first-run link that GET /api/launcher issues is handed to
// the launcher as `setup-token` in the administration directory, never in the answer itself.
//
//   auto written = claim::write_setup_token(record->directory, record->setup_user, token);   // blocking
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace ostrevane_host::web_admin::claim {

// Writes the 43 token characters as `setup-token` through the private administration file write,
// then, with a setup user, grants that account read access. Blocking: run it on the blocking pool.
common::Result<void, common::Error> write_setup_token(const std::filesystem::path& directory,
                                                      const std::optional<std::string>& setup_user,
                                                      std::string_view token);

}  // namespace ostrevane_host::web_admin::claim
