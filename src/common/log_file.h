// The size-rotated log file: the active file and `keep` older copies numbered .1 to .keep, and
// the log sink that writes one plain line per event into it.
//
//   auto file = log_file::RotatingLogFile::open(dir, "ostrevane-host.log", 1'048'576, 3);
//   common::log::install(filter, {std::make_shared<log_file::RotatingFileSink>(*file)});
//   log_file::rotated_file_name("ostrevane-host.log", 3);   // "ostrevane-host.log.3"
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "common/log.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace common::log_file {

// The name of an older copy: the name, ".", the number in decimal.
std::string rotated_file_name(std::string_view name, std::uint64_t number);

class RotatingLogFile {
 public:
  // Opens (creating) the file for appending; the counted size starts at the file's size.
  static common::Result<std::shared_ptr<RotatingLogFile>, IoError> open(const std::filesystem::path& directory,
                                                                        std::string_view file_name,
                                                                        std::uint64_t max_bytes, std::size_t keep);

  // Rotates first when the file is not empty and the bytes would take it past `max_bytes`;
  // writes at most `max_bytes` of them and reports the whole length as taken. After a failed
  // rotation or open the next write opens the active file again instead of rotating (the file
  // may then grow past the limit until the next rotation); an active file that has gone is
  // started anew without handing the older copies on.
  common::Result<std::size_t, IoError> write(std::string_view bytes);
  std::uint64_t written() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  RotatingLogFile(std::filesystem::path path, UniqueFd fd, std::uint64_t written, std::uint64_t max_bytes,
                  std::size_t keep);
  common::Result<void, IoError> rotate();
  common::Result<void, IoError> reopen();

  const std::filesystem::path path_;
  const std::uint64_t max_bytes_;
  const std::size_t keep_;
  mutable std::mutex mutex_;
  UniqueFd fd_;  // none after a failed rotation or open
  std::uint64_t written_ = 0;
};

// A log sink writing one plain line per event ("<time>  LEVEL target: message a=1") to the file.
class RotatingFileSink final : public log::Sink {
 public:
  explicit RotatingFileSink(std::shared_ptr<RotatingLogFile> file) : file_(std::move(file)) {}
  void write(const log::Event& event) override;

 private:
  std::shared_ptr<RotatingLogFile> file_;
};

}  // namespace common::log_file
