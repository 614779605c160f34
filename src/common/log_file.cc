/*
 * Appends bytes to one file and, when the next write would pass the size limit, shifts the older
 * copies up by one number and starts a fresh file. The size is counted in memory from the length
 * found at opening. One mutex covers the count, the descriptor and the whole rotation. A missing
 * descriptor marks a rotation or open that failed.
 */
#include "common/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>

#include "common/result.h"
#include "common/time.h"

namespace common::log_file {

namespace {

common::Result<UniqueFd, IoError> open_append(const std::filesystem::path& path) {
  // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes the open fail
  // when the last part of the path is a symbolic link. A file created here gets no access for
  // group or others.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(IoError::last());
  return fd;
}

// A sum that wrapped round would look small and put off a rotation that is due.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::string rotated_file_name(std::string_view name, std::uint64_t number) {
  return std::string(name) + "." + std::to_string(number);
}

RotatingLogFile::RotatingLogFile(std::filesystem::path path, UniqueFd fd, std::uint64_t written,
                                 std::uint64_t max_bytes, std::size_t keep)
    : path_(std::move(path)), max_bytes_(max_bytes), keep_(keep), fd_(std::move(fd)), written_(written) {}

common::Result<std::shared_ptr<RotatingLogFile>, IoError> RotatingLogFile::open(
    const std::filesystem::path& directory, std::string_view file_name, std::uint64_t max_bytes, std::size_t keep) {
  auto path = directory / file_name;
  auto fd = open_append(path);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(IoError::last());
  return std::shared_ptr<RotatingLogFile>(
      new RotatingLogFile(std::move(path), std::move(*fd), static_cast<std::uint64_t>(st.st_size), max_bytes, keep));
}

common::Result<void, IoError> RotatingLogFile::rotate() {
  // Dropped before the first step that can fail, so that any error return below leaves no
  // descriptor and the next write() takes the reopen path.
  fd_.reset();
  // An active file that is gone (removed behind the writer's back) has nothing to hand on: the
  // copies stay where they are, or every write would push one more of them out.
  struct stat active {};
  if (::lstat(path_.c_str(), &active) != 0) {
    if (errno != ENOENT) return std::unexpected(IoError::last());
    return reopen();
  }
  auto numbered = [&](std::size_t i) { return std::filesystem::path(rotated_file_name(path_.string(), i)); };
  // Goes from the highest number down, since rename replaces its target. With keep_ 3, .2 replaces
  // .3, .1 becomes .2 and then the active file becomes .1; with 0 or 1 the loop does not run.
  for (std::size_t i = keep_ > 0 ? keep_ - 1 : 0; i >= 1; --i) {
    struct stat st {};
    if (::lstat(numbered(i).c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(IoError::last());
    }
    if (::rename(numbered(i).c_str(), numbered(i + 1).c_str()) != 0) return std::unexpected(IoError::last());
  }
  if (keep_ >= 1) {
    if (::rename(path_.c_str(), numbered(1).c_str()) != 0) return std::unexpected(IoError::last());
  } else if (::unlink(path_.c_str()) != 0) {
    return std::unexpected(IoError::last());
  }
  return reopen();
}

common::Result<void, IoError> RotatingLogFile::reopen() {
  auto fd = open_append(path_);
  if (!fd) return std::unexpected(fd.error());
  fd_ = std::move(*fd);
  written_ = 0;
  return {};
}

common::Result<std::size_t, IoError> RotatingLogFile::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  // After a failed rotation or open, the active file is opened again first (counting from 0), so
  // that a rotation is not repeated, each time handing the copies on, while nothing is stored.
  if (!fd_) {
    if (auto opened = reopen(); !opened) return std::unexpected(opened.error());
  } else if (written_ > 0 && saturating_add(written_, bytes.size()) > max_bytes_) {
    if (auto rotated = rotate(); !rotated) return std::unexpected(rotated.error());
  }
  std::size_t n = bytes.size() > max_bytes_ ? static_cast<std::size_t>(max_bytes_) : bytes.size();
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd_.get(), bytes.data() + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Bytes stored before the error still count towards the limit.
      written_ = saturating_add(written_, done);
      return std::unexpected(IoError::last());
    }
    done += static_cast<std::size_t>(w);
  }
  written_ = saturating_add(written_, done);
  return bytes.size();
}

std::uint64_t RotatingLogFile::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

// The whole line goes to the file in one call, so a rotation falls between lines and does not
// split one across two files.
void RotatingFileSink::write(const log::Event& event) {
  std::string line = time::rfc3339_utc(std::chrono::system_clock::now());
  line += "  ";
  line += log::format_plain(event);
  line += '\n';
  (void)file_->write(line);  // a log line that cannot be written is dropped
}

}  // namespace common::log_file
