#include "mesh_vpn/logging.h"

#include <atomic>
#include <memory>

#include "common/log_file.h"
#include "common/result.h"

namespace mesh_vpn::logging {

namespace {
std::atomic<bool> g_installed{false};
}  // namespace

common::log::Filter vpn_log_filter() {
  if (auto f = common::log::Filter::from_environment(common::log::kServiceDefaultFilter)) return *f;
  return *common::log::Filter::parse(common::log::kServiceDefaultFilter);
}

common::Result<void, VpnError> init_file_logging(const std::filesystem::path& directory, std::string_view file_name) {
  namespace log_file = common::log_file;
  auto file = log_file::RotatingLogFile::open(directory, file_name, kHostLogMaxBytes, kHostLogKeep);
  if (!file) return std::unexpected(VpnError::io(file.error()));
  if (g_installed.exchange(true)) {
    return std::unexpected(VpnError::state("service logging is unavailable: a file logger is already installed"));
  }
  common::log::install(vpn_log_filter(), {std::make_shared<log_file::RotatingFileSink>(std::move(*file))});
  return {};
}

}  // namespace mesh_vpn::logging
