// File logging of the VPN runtime: the process-wide logger that writes plain lines into the
// host's size-rotated log file.
//
//   if (auto ok = logging::init_file_logging(dir, "ostrevane-host.log"); !ok) report(ok.error());
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/log.h"
#include "common/result.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::logging {

inline constexpr std::uint64_t kHostLogMaxBytes = 1'048'576;
inline constexpr std::size_t kHostLogKeep = 3;

// The directives of the log-filter variable when set and valid, else the service's default filter.
common::log::Filter vpn_log_filter();

// Installs the process-wide file logger in `directory` (1,048,576 bytes, three older files).
// `Io` when the file cannot be opened; `State` "service logging is unavailable: ..." when a file
// logger is already installed in this process.
common::Result<void, VpnError> init_file_logging(const std::filesystem::path& directory, std::string_view file_name);

}  // namespace mesh_vpn::logging
