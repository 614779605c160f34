/*
 * Reads files within a size limit and writes them so that a target name never shows half-written
 * content. Each write first fills and syncs a new temporary file with mode 0600, then gives it the
 * target's name, by rename when replacing or by hard link when creating, and finally syncs the
 * directory. Reads check the opened descriptor first and then count the bytes again while reading.
 * Failures carry a kind, the system error and the path concerned.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "common/random.h"
#include "common/result.h"
#include "common/utf8.h"
#include "common/uuid.h"

namespace platform::private_file {
namespace {

// The code is a parameter because cleanup calls can overwrite errno; callers that clean up first
// save it beforehand.
std::unexpected<Failure> fail(FailureKind kind, int code, const std::filesystem::path& path) {
  return std::unexpected(Failure{kind, common::IoError(code), path});
}

// Writes the complete temporary file of a write to `target` and returns its path; on a failure
// nothing is left behind.
common::Result<void, Failure> write_temporary(const std::filesystem::path& temporary,
                                             std::span<const std::uint8_t> bytes) {
  common::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Nothing is unlinked here: with O_EXCL a failed open created no file, and one that already
  // holds the name belongs to somebody else.
  if (!fd) return fail(FailureKind::CreateTemporary, errno, temporary);
  // The data must reach the disk before the file gets its final name, or a crash could leave the
  // target pointing at missing content.
  bool ok = write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  int code = errno;
  // close can report a write error that came late. release() hands the descriptor over first, so
  // the destructor does not close it a second time.
  if (ok && ::close(fd.release()) != 0) {
    ok = false;
    code = errno;
  }
  if (!ok) {
    fd.reset();
    ::unlink(temporary.c_str());
    return fail(FailureKind::WriteTemporary, code, temporary);
  }
  return {};
}

// A SyncDirectory failure comes after the rename: the target already holds the new bytes, and only
// their survival of a crash is in doubt.
common::Result<void, Failure> install_through(const std::filesystem::path& temporary, const std::filesystem::path& target,
                                             std::span<const std::uint8_t> bytes) {
  if (auto written = write_temporary(temporary, bytes); !written) return written;
  // rename swaps the name in one step, so a reader finds either the old file or the complete new
  // one. The target ends up with the temporary file's permissions, not those of the file it
  // replaces.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    int code = errno;
    ::unlink(temporary.c_str());
    return fail(FailureKind::Install, code, target);
  }
  // The rename is durable only once the directory entry is on disk.
  return sync_directory(target.parent_path());
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// write may accept fewer bytes than offered: if it takes 4 of 10, the loop goes on with the
// remaining 6. On false, errno still holds the cause and part of the data may have been written.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

std::string Failure::text() const { return path.string() + ": " + error.text(); }

common::Result<OpenFile, Failure> open_for_reading(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, before the type check can
  // refuse it. O_NOFOLLOW concerns the last path component only; links in parent directories are
  // followed.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    int code = errno;
    FailureKind kind = code == ENOENT ? FailureKind::NotFound : code == ELOOP ? FailureKind::Link : FailureKind::Open;
    return fail(kind, code, path);
  }
  struct stat st {};
  // Asks the descriptor, not the path, so the checks hold for the very file that is read later,
  // even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(FailureKind::Read, errno, path);
  if (S_ISDIR(st.st_mode)) return fail(FailureKind::Directory, EISDIR, path);
  if (!S_ISREG(st.st_mode)) return fail(FailureKind::NotRegular, EINVAL, path);
  // Refuses a file already known to be too long before any memory is spent; read_open still
  // enforces the limit, since the size can change.
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return fail(FailureKind::TooLarge, EFBIG, path);
  return OpenFile{std::move(fd), path, limit};
}

common::Result<std::vector<std::uint8_t>, Failure> read_open(OpenFile& file) {
  // One byte past the limit tells a longer file (one that grew since the open) from one of
  // exactly the limit.
  const std::size_t cap = file.limit == kNoLimit ? kNoLimit : file.limit + 1;
  std::vector<std::uint8_t> bytes;
  std::size_t total = 0;
  while (total < cap) {
    // The buffer doubles when full, up to the cap. With a limit of 10000 it grows to 4096, 8192
    // and then 10001 bytes.
    if (total == bytes.size()) {
      try {
        bytes.resize(std::min(cap, std::max<std::size_t>(4096, total * 2)));
      } catch (const std::bad_alloc&) {  // a read that cannot be held is an error, never an abort
        return fail(FailureKind::Read, ENOMEM, file.path);
      }
    }
    ssize_t n = ::read(file.fd.get(), bytes.data() + total, bytes.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(FailureKind::Read, errno, file.path);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  // Cuts off the part of the buffer that was never filled.
  bytes.resize(total);
  if (total > file.limit) return fail(FailureKind::TooLarge, EFBIG, file.path);
  return bytes;
}

common::Result<std::vector<std::uint8_t>, Failure> read(const std::filesystem::path& path, std::size_t limit) {
  auto file = open_for_reading(path, limit);
  if (!file) return std::unexpected(file.error());
  return read_open(*file);
}

// The limit counts bytes, not characters, and the text is checked only after the whole file has
// been read.
common::Result<std::string, Failure> read_text(const std::filesystem::path& path, std::size_t limit) {
  auto bytes = read(path, limit);
  if (!bytes) return std::unexpected(bytes.error());
  std::string text(bytes->begin(), bytes->end());
  if (!common::utf8::is_valid(text)) return fail(FailureKind::NotUtf8, EILSEQ, path);
  return text;
}

// Stays in the target's directory, because rename and link do not work across file systems. The
// extension is replaced: "settings.json" becomes "settings.tmp-" followed by a random UUID.
std::filesystem::path temporary_path(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  temporary.replace_extension("tmp-" + common::uuid::to_string(common::uuid::random_v4()));
  return temporary;
}

// Here the target's own name is not used: the prefix and a random hexadecimal number form the
// whole name, so leftovers can be recognised by the prefix.
std::filesystem::path temporary_path(const std::filesystem::path& target, std::string_view prefix) {
  return target.parent_path() / fmt::format("{}{:x}", prefix, common::random::u64());
}

// The caller picks the temporary path, which must not exist yet and must lie on the target's file
// system; otherwise the create or the rename fails.
common::Result<void, Failure> replace_through(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                             const std::filesystem::path& temporary) {
  return install_through(temporary, target, bytes);
}

common::Result<void, Failure> replace(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  return install_through(temporary_path(target), target, bytes);
}

common::Result<void, Failure> replace(const std::filesystem::path& target, std::string_view bytes) {
  return install_through(temporary_path(target), target, as_bytes(bytes));
}

common::Result<void, Failure> replace(const std::filesystem::path& target, std::string_view bytes,
                                     std::string_view temporary_prefix) {
  return install_through(temporary_path(target, temporary_prefix), target, as_bytes(bytes));
}

// An existing target is noticed only after the temporary file is complete. When two callers race
// for one name, a single link succeeds and the other gets an Install failure with EEXIST. The
// temporary name is removed in either case.
common::Result<void, Failure> create_new(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  const std::filesystem::path temporary = temporary_path(target);
  if (auto written = write_temporary(temporary, bytes); !written) return written;
  // link() fails with EEXIST when any file holds the name: the no-overwrite rule.
  int code = ::link(temporary.c_str(), target.c_str()) == 0 ? 0 : errno;
  ::unlink(temporary.c_str());
  if (code != 0) return fail(FailureKind::Install, code, target);
  return sync_directory(target.parent_path());
}

common::Result<void, Failure> sync_directory(const std::filesystem::path& directory) {
  // The parent path of a bare file name is empty and stands for the current directory.
  common::UniqueFd fd(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return fail(FailureKind::SyncDirectory, errno, directory);
  return {};
}

// Returns true only when this call made the last directory. For /a/b/c with just /a present, the
// recursion goes up to /a, then makes b and c on the way back. Directories that already exist keep
// their permissions.
common::Result<bool, Failure> create_private_directories(const std::filesystem::path& directory) {
  if (directory.empty()) return false;
  struct stat st {};
  if (::stat(directory.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return false;
    return fail(FailureKind::CreateDirectory, ENOTDIR, directory);
  }
  if (errno != ENOENT) return fail(FailureKind::CreateDirectory, errno, directory);
  // The parent of "/" is "/" itself, so the comparison ends the recursion there.
  if (directory.has_parent_path() && directory.parent_path() != directory) {
    if (auto parent = create_private_directories(directory.parent_path()); !parent) return parent;
  }
  if (::mkdir(directory.c_str(), 0700) != 0) {
    // Another process made it in between: it exists, but not by this call.
    if (errno == EEXIST) return false;
    return fail(FailureKind::CreateDirectory, errno, directory);
  }
  return true;
}

common::Result<void, Failure> restrict_directory(const std::filesystem::path& directory) {
  // The mode is changed through this descriptor, so the directory that passed the open is the one
  // restricted, and a symbolic link in its place is refused.
  common::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int code = errno;
    return fail(code == ELOOP || code == ENOTDIR ? FailureKind::NotDirectory : FailureKind::Open, code, directory);
  }
  if (::fchmod(fd.get(), 0700) != 0) return fail(FailureKind::Restrict, errno, directory);
  return {};
}

}  // namespace platform::private_file
