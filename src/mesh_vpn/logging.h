// File logging of the VPN runtime: a size-rotated log file (the active file and `keep` older
// copies numbered .1 to .keep) and the process-wide logger that writes plain lines into it.
//
//   if (auto ok = logging::init_file_logging(dir, "ostrevane-host.log"); !ok) report(ok.error());
//   auto file = logging::RotatingLogFile::open(dir, "x.log", 1'048'576, 3);
//   (*file)->write(line);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/io_error.h"
#include "common/log.h"
#include "mesh_vpn/error.h"
#include "platform/unique_fd.h"

namespace mesh_vpn::logging {

inline constexpr std::uint64_t kHostLogMaxBytes = 1'048'576;
inline constexpr std::size_t kHostLogKeep = 3;
inline constexpr std::string_view kDefaultFilter =
    "warn,mesh_vpn=info,ipstack_bridge::tcp::delivery=info,relay_lib::transport::quic_client=info";

class RotatingLogFile {
 public:
  // Opens (creating) the file for appending; the counted size starts at the file's size.
  static std::expected<std::shared_ptr<RotatingLogFile>, common::IoError> open(const std::filesystem::path& directory,
                                                                                std::string_view file_name,
                                                                                std::uint64_t max_bytes, std::size_t keep);

  // Rotates first when the file is not empty and the bytes would take it past `max_bytes`;
  // writes at most `max_bytes` of them and reports the whole length as taken.
  std::expected<std::size_t, common::IoError> write(std::string_view bytes);
  std::uint64_t written() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  RotatingLogFile(std::filesystem::path path, platform::UniqueFd fd, std::uint64_t written, std::uint64_t max_bytes,
                  std::size_t keep);
  std::expected<void, common::IoError> rotate();
  std::expected<void, common::IoError> reopen();

  const std::filesystem::path path_;
  const std::uint64_t max_bytes_;
  const std::size_t keep_;
  mutable std::mutex mutex_;
  platform::UniqueFd fd_;  // none after a failed rotation or open
  std::uint64_t written_ = 0;
};

// A log sink writing one plain line per event ("<time>  LEVEL target: message a=1") to the file.
class RotatingFileSink final : public common::log::Sink {
 public:
  explicit RotatingFileSink(std::shared_ptr<RotatingLogFile> file) : file_(std::move(file)) {}
  void write(const common::log::Event& event) override;

 private:
  std::shared_ptr<RotatingLogFile> file_;
};

// The directives of the log-filter variable when set and valid, else the default filter.
common::log::Filter vpn_log_filter();

// Installs the process-wide file logger in `directory` (1,048,576 bytes, three older files).
// `Io` when the file cannot be opened; `State` "service logging is unavailable: ..." when a file
// logger is already installed in this process.
std::expected<void, VpnError> init_file_logging(const std::filesystem::path& directory, std::string_view file_name);

}  // namespace mesh_vpn::logging
