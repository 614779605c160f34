#include "mesh_vpn/management/staging.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "common/blake3.h"
#include "common/result.h"
#include "platform/contained_process.h"
#include "platform/private_file.h"

namespace mesh_vpn::management::staging {
namespace {

namespace rs = relay_lib::schema;
namespace pf = platform::private_file;

constexpr std::size_t kIoBuffer = 65'536;
constexpr std::size_t kDecoderBuffer = 8'192;

std::unexpected<Code> fail(Code code) { return std::unexpected(code); }

// A read that retries interruptions; -1 on error.
ssize_t read_some(int fd, std::uint8_t* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// A gzip decoder (one member) reading the package through a fixed buffer.
class GzipReader {
 public:
  explicit GzipReader(int fd) : fd_(fd) {}
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  ~GzipReader() {
    if (initialised_) inflateEnd(&stream_);
  }

  bool init() {
    // 15 + 16: a window of 32 KiB and a gzip wrapper only (no zlib or raw streams).
    initialised_ = inflateInit2(&stream_, 15 + 16) == Z_OK;
    return initialised_;
  }

  enum class Status { Data, End, Corrupt, ReadFailed };
  // Up to `out.size()` bytes of output into `out`; `produced` says how many.
  Status read(std::span<std::uint8_t> out, std::size_t& produced) {
    produced = 0;
    if (ended_) return Status::End;
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<uInt>(out.size());
    while (stream_.avail_out > 0) {
      if (stream_.avail_in == 0) {
        ssize_t n = read_some(fd_, buffer_.data(), buffer_.size());
        if (n < 0) return Status::ReadFailed;
        if (n == 0) {
          produced = out.size() - stream_.avail_out;
          // The input ended inside the member.
          return produced > 0 ? Status::Data : Status::Corrupt;
        }
        file_read_ += static_cast<std::uint64_t>(n);
        stream_.next_in = buffer_.data();
        stream_.avail_in = static_cast<uInt>(n);
      }
      int rc = inflate(&stream_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Status::Corrupt;
    }
    produced = out.size() - stream_.avail_out;
    return produced > 0 ? Status::Data : (ended_ ? Status::End : Status::Data);
  }

  // Bytes of the file the decoder consumed: read from the file, less what the buffer holds.
  std::uint64_t consumed() const { return file_read_ - stream_.avail_in; }

 private:
  int fd_;
  z_stream stream_{};
  bool initialised_ = false;
  bool ended_ = false;
  std::uint64_t file_read_ = 0;
  std::array<std::uint8_t, kDecoderBuffer> buffer_{};
};

}  // namespace

common::Result<common::UniqueFd, common::IoError> open_update_file(const std::filesystem::path& path) {
  auto file = pf::open_for_reading(path, pf::kNoLimit);
  if (!file) {
    switch (file.error().kind) {
      case pf::FailureKind::Link:
      case pf::FailureKind::Directory:
      case pf::FailureKind::NotRegular:
        return std::unexpected(common::IoError(file.error().error.code(), "update path is not a regular file"));
      default:
        return std::unexpected(file.error().error);
    }
  }
  return std::move(file->fd);
}

common::Result<Bytes32, Code> file_digest(common::UniqueFd file, std::uint64_t length) {
  if (length > kMaxFileSize) return fail(Code::Oversized);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(Code::StorageFailure);
  if (static_cast<std::uint64_t>(st.st_size) != length) return fail(Code::SizeMismatch);
  std::vector<std::uint8_t> buffer(kIoBuffer);
  common::Blake3 hasher;
  std::uint64_t remaining = length;
  while (remaining > 0) {
    ssize_t n = read_some(file.get(), buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kIoBuffer)));
    if (n < 0) return fail(Code::StorageFailure);
    if (n == 0) return fail(Code::SizeMismatch);
    hasher.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
    remaining -= static_cast<std::uint64_t>(n);
  }
  std::uint8_t extra = 0;
  ssize_t n = read_some(file.get(), &extra, 1);
  if (n < 0) return fail(Code::StorageFailure);
  if (n > 0) return fail(Code::SizeMismatch);  // the file grew while it was read
  return hasher.finalize();
}

common::Result<void, Code> expand_package(const std::filesystem::path& package, const std::filesystem::path& candidate,
                                         const rs::ArtifactManifest& manifest) {
  {
    auto file = open_update_file(package);
    if (!file) return fail(Code::StorageFailure);
    auto digest = file_digest(std::move(*file), manifest.compressed_size);
    if (!digest) return fail(digest.error());
    if (*digest != manifest.compressed_blake3) return fail(Code::ArtifactHashMismatch);
  }
  auto input = open_update_file(package);
  if (!input) return fail(Code::StorageFailure);
  GzipReader decoder(input->get());
  if (!decoder.init()) return fail(Code::StorageFailure);

  // Our own bound, beside the manifest reader's: nothing past it is ever written.
  if (manifest.uncompressed_size > kMaxFileSize) return fail(Code::Oversized);
  const std::uint64_t limit = manifest.uncompressed_size + 1;

  common::UniqueFd output(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!output) return fail(Code::StorageFailure);

  std::vector<std::uint8_t> buffer(kIoBuffer);
  common::Blake3 hasher;
  std::uint64_t total = 0;
  while (total < limit) {
    auto room = static_cast<std::size_t>(std::min<std::uint64_t>(limit - total, kIoBuffer));
    std::size_t n = 0;
    auto status = decoder.read(std::span(buffer.data(), room), n);
    if (status == GzipReader::Status::Corrupt) return fail(Code::CompressionInvalid);
    if (status == GzipReader::Status::ReadFailed) return fail(Code::StorageFailure);
    if (status == GzipReader::Status::End) break;
    total += n;
    if (total > manifest.uncompressed_size) return fail(Code::SizeMismatch);
    auto bytes = std::span<const std::uint8_t>(buffer.data(), n);
    hasher.update(bytes);
    if (!platform::private_file::write_all(output.get(), bytes)) return fail(Code::StorageFailure);
  }
  if (total != manifest.uncompressed_size) return fail(Code::SizeMismatch);
  if (hasher.finalize() != manifest.executable_blake3) return fail(Code::ArtifactHashMismatch);
  // Bytes after the member (a second member or anything else) are refused.
  if (decoder.consumed() != manifest.compressed_size) return fail(Code::CompressionInvalid);
  if (::fsync(output.get()) != 0) return fail(Code::StorageFailure);
  if (candidate.parent_path().empty()) return fail(Code::StorageFailure);
  if (::close(output.release()) != 0) return fail(Code::StorageFailure);
  return {};
}

common::Result<void, Code> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Code::StorageFailure);
  return {};
}

common::Result<void, Code> remove_staged_files(const std::filesystem::path& directory) {
  if (auto removed = remove_file(directory / kPackageFile); !removed) return removed;
  return remove_file(directory / kCandidateFile);
}

common::Result<Bytes32, Code> hash_executable(const std::filesystem::path& path) {
  auto file = open_update_file(path);
  if (!file) return fail(Code::StorageFailure);
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return fail(Code::StorageFailure);
  return file_digest(std::move(*file), static_cast<std::uint64_t>(st.st_size));
}

common::Result<Bytes32, Code> hash_current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Code::StorageFailure);
  return hash_executable(path);
}

namespace {

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
}

// Waits until `fd` is readable or the deadline passes; false on the deadline.
common::Result<bool, common::IoError> wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::IoError::last());
    }
    if (rc == 0) return false;
    return true;
  }
}

common::IoError self_test_error(std::string_view text) { return common::IoError(EIO, std::string(text)); }

}  // namespace

common::Result<rs::ReleaseVersion, common::IoError> run_self_test(const std::filesystem::path& candidate,
                                                                 std::uint8_t expected_platform,
                                                                 std::chrono::milliseconds time_limit,
                                                                 platform::contained_process::Containment containment) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(common::IoError::last());
  common::UniqueFd read_end(pipe_fds[0]);
  common::UniqueFd write_end(pipe_fds[1]);

  auto started = platform::contained_process::start(
      {.program = candidate, .arguments = {"--self-test"}, .standard_output = write_end.get(), .containment = containment});
  if (!started) return std::unexpected(started.error());
  write_end.reset();
  // Ended with everything it started, and collected, on every path out of here.
  auto& child = *started;

  // One byte past the limit tells a flood from output of exactly the limit.
  std::array<std::uint8_t, kMaxSelfTestOutput + 1> output{};
  std::size_t length = 0;
  for (;;) {
    auto ready = wait_readable(read_end.get(), deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(self_test_error("candidate self-test timed out"));
    ssize_t n = read_some(read_end.get(), output.data() + length, output.size() - length);
    if (n < 0) return std::unexpected(common::IoError::last());
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
    if (length > kMaxSelfTestOutput) return std::unexpected(self_test_error("candidate self-test failed"));
  }
  auto exited = wait_readable(child.exit_fd(), deadline);
  if (!exited) return std::unexpected(exited.error());
  if (!*exited) return std::unexpected(self_test_error("candidate self-test timed out"));
  int status = child.end();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(self_test_error("candidate self-test failed"));

  auto record = rs::UpdateLifecycleMessage::decode(std::span(output.data(), length));
  if (!record) return std::unexpected(common::IoError(EINVAL, record.error().text()));
  auto* probe = std::get_if<rs::ExecutableProbe>(&*record);
  if (probe == nullptr || probe->management_version != 1 || probe->platform != expected_platform) {
    return std::unexpected(self_test_error("candidate self-test does not match manifest"));
  }
  return probe->release_version;
}

}  // namespace mesh_vpn::management::staging
