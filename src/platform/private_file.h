// Private files: the small files of keys and settings that the host keeps for itself, read and
// written so that a link, a FIFO, a device or a half-written file never takes their place.
//
// Reads open without following a link and without blocking (a FIFO cannot stall the caller),
// accept a regular file only and stop one byte past an explicit limit. Writes go to a new
// temporary file beside the target (mode 0600, never through a link), are flushed, then renamed
// over the target (or linked to it, for a file that must not be replaced), and the directory is
// flushed. Every failure is a `Failure` whose kind says what went wrong; each caller maps it to
// its own text.
//
//   auto bytes = platform::private_file::read(dir / "admin.toml", 4096);
//   if (!bytes && bytes.error().kind == private_file::FailureKind::NotFound) ...   // no file yet
//   if (auto ok = platform::private_file::replace(dir / "admin.toml", text); !ok) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/error_format.h"
#include "common/io_error.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace platform::private_file {

enum class FailureKind {
  NotFound,           // reading: nothing at the path (ENOENT at the open)
  Link,               // reading: the path is a symbolic link (ELOOP at the open)
  Open,               // reading: the open failed otherwise
  Directory,          // reading: a directory stands at the path
  NotRegular,         // reading: a FIFO, device or socket stands at the path
  TooLarge,           // reading: longer than the limit
  Read,               // reading: fstat or read failed, or the bytes could not be held (ENOMEM)
  NotUtf8,            // reading text: the bytes are not UTF-8
  CreateTemporary,    // writing: the temporary file could not be created
  WriteTemporary,     // writing: writing, flushing or closing the temporary file failed
  Install,            // writing: the rename (or link) onto the target failed
  SyncDirectory,      // writing: flushing the directory's entries failed
  CreateDirectory,    // a directory could not be created, or a non-directory is in its place
  NotDirectory,       // restricting: the path is a link or no directory
  Restrict,           // restricting: the mode could not be set
};

// What failed, the system error (for the kinds without one, the closest code: ELOOP for a link,
// EISDIR for a directory, EINVAL for another non-regular file, EFBIG for a file above its limit,
// EILSEQ for text that is not UTF-8) and the path of the step: the temporary file for
// `CreateTemporary` and `WriteTemporary`, the directory for `SyncDirectory` and the deepest
// missing directory for `CreateDirectory`, else the file asked for.
struct Failure {
  FailureKind kind;
  common::IoError error;
  std::filesystem::path path;

  // "{path}: {system text}", for logs and tests; callers show their own texts.
  std::string text() const;
};

// Passed as the limit where the file has no size bound.
inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// A file opened for a bounded read: a regular file no larger than the limit when it was opened.
struct OpenFile {
  common::UniqueFd fd;
  std::filesystem::path path;
  std::size_t limit;
};

// Opens `path` for reading (never following a link, never blocking) and checks that it is a
// regular file of at most `limit` bytes. Used directly by a caller that checks the open file
// further (its owner, its mode) before `read_open`.
common::Result<OpenFile, Failure> open_for_reading(const std::filesystem::path& path, std::size_t limit);
// Reads an opened file to its end, failing with `TooLarge` when it holds more than its limit.
common::Result<std::vector<std::uint8_t>, Failure> read_open(OpenFile& file);
// `open_for_reading` then `read_open`: the file's bytes; a file of exactly `limit` bytes is read.
common::Result<std::vector<std::uint8_t>, Failure> read(const std::filesystem::path& path, std::size_t limit);
// `read`, then a check that the bytes are UTF-8 (`NotUtf8`).
common::Result<std::string, Failure> read_text(const std::filesystem::path& path, std::size_t limit);

// The temporary file of a write to `target`, beside it: the target's extension replaced by "tmp-"
// and a random UUID ("mesh-vpn.toml" → "mesh-vpn.tmp-6f1c…", "identity" → "identity.tmp-…").
std::filesystem::path temporary_path(const std::filesystem::path& target);
// The temporary file for a file whose temporaries carry a name of their own: `prefix` and a random
// 64-bit number in lower-case hexadecimal, beside the target (".dns-" → ".dns-9c0e…").
std::filesystem::path temporary_path(const std::filesystem::path& target, std::string_view prefix);

// Replaces `target` with `bytes` atomically: a reader sees the old file or the new one, never a
// part. A failure leaves the target as it was and removes the temporary file. The directory must
// exist. The temporary file is `temporary_path(target)`, or `temporary_path(target, prefix)`.
common::Result<void, Failure> replace(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
common::Result<void, Failure> replace(const std::filesystem::path& target, std::string_view bytes);
common::Result<void, Failure> replace(const std::filesystem::path& target, std::string_view bytes,
                                                   std::string_view temporary_prefix);
// `replace` through a temporary file of a fixed name (in the target's directory), for a reader
// that knows the name: it is created new, so one that already exists fails the write with
// `CreateTemporary` (EEXIST) and is left alone; one this call created is removed on any later
// failure.
common::Result<void, Failure> replace_through(const std::filesystem::path& target,
                                                           std::span<const std::uint8_t> bytes,
                                                           const std::filesystem::path& temporary);
// Creates `target` with `bytes`, never replacing an existing file: the complete temporary file is
// linked to the name, so a reader never sees a short file and an interrupted write leaves none.
// A name already taken fails with `Install` and EEXIST (`error.already_exists()`).
common::Result<void, Failure> create_new(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// Writes every byte to an open file, continuing short writes and retrying interrupted ones; false
// with errno set on a failure.
[[nodiscard]] bool write_all(int fd, std::span<const std::uint8_t> bytes);

// Flushes a directory's entries to disk (after a rename or link in it); "" is the working directory.
common::Result<void, Failure> sync_directory(const std::filesystem::path& directory);

// Creates the missing directories of `directory` with mode 0700; existing ones keep their mode.
// True when `directory` itself was created by this call, so that a caller restricts only the
// directories it made.
common::Result<bool, Failure> create_private_directories(const std::filesystem::path& directory);
// Gives a directory mode 0700, refusing a link or a non-directory (`NotDirectory`).
common::Result<void, Failure> restrict_directory(const std::filesystem::path& directory);

}  // namespace platform::private_file

template <>
inline constexpr bool common::kFormatsAsText<platform::private_file::Failure> = true;
