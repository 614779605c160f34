// The file work of a managed update, each operation one job for the blocking pool: the
// compressed package `update.gz` checked against its release manifest and expanded into the
// candidate executable, staging files removed, files hashed, and the candidate's self-test run
// and its answer checked. Operations report a rejection code, never a crash on file content.
//
//   auto expanded = staging::expand_package(dir / staging::kPackageFile, dir / staging::kCandidateFile, manifest);
//   if (!expanded) answer(expanded.error());     // ManagementRejection::CompressionInvalid, ...
//   auto version = staging::run_self_test(dir / staging::kCandidateFile, staging::kLinuxPlatform, 30s);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/io_error.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "platform/contained_process.h"
#include "relay_lib/schema/update_lifecycle.h"
#include "relay_lib/schema/vpn_management.h"

namespace mesh_vpn::management::staging {

using relay_lib::schema::Bytes32;
using Code = relay_lib::schema::ManagementRejection;

inline constexpr std::string_view kPackageFile = "update.gz";
inline constexpr std::string_view kCandidateFile = "ostrevane-host.candidate";
// The staging directory of a host managed by the root updater.
inline constexpr std::string_view kStagingDirectory = "/var/lib/ostrevane-host";
// Hashed and expanded files are bounded to this many bytes.
inline constexpr std::uint64_t kMaxFileSize = 268'435'456;
// The platform value a candidate of a Linux host reports in its probe.
inline constexpr std::uint8_t kLinuxPlatform = 1;
// Self-test output beyond this many bytes fails the self-test.
inline constexpr std::size_t kMaxSelfTestOutput = 4'096;

// Opens a file for reading without following a link; a directory, a link or another
// non-regular file is "update path is not a regular file".
common::Result<common::UniqueFd, common::IoError> open_update_file(const std::filesystem::path& path);

// The BLAKE3 digest of the whole file, which must hold exactly `length` bytes (at most
// kMaxFileSize, else Oversized): SizeMismatch when it is shorter or longer, also when it grew while
// read; StorageFailure for a failed read. Closes the file.
common::Result<Bytes32, Code> file_digest(common::UniqueFd file, std::uint64_t length);

// Checks the package against the manifest's compressed size and digest, then expands its one
// gzip member into a new candidate file (mode 0700; an existing one fails with StorageFailure),
// which must come to exactly `uncompressed_size` bytes with digest `executable_blake3`, with no
// bytes after the member. On failure the candidate is left for the caller to remove.
common::Result<void, Code> expand_package(const std::filesystem::path& package,
                                                       const std::filesystem::path& candidate,
                                                       const relay_lib::schema::ArtifactManifest& manifest);

// Removes a file (not following a link); a missing file counts as removed, any other failure
// is StorageFailure.
common::Result<void, Code> remove_file(const std::filesystem::path& path);
// Removes `update.gz`, then `ostrevane-host.candidate`; the candidate is not tried when the
// package could not be removed.
common::Result<void, Code> remove_staged_files(const std::filesystem::path& directory);

// The digest of an executable file, as file_digest with the file's own length; StorageFailure
// when it cannot be opened or inspected.
common::Result<Bytes32, Code> hash_executable(const std::filesystem::path& path);
// The same for the running executable.
common::Result<Bytes32, Code> hash_current_executable();

// Starts `candidate --self-test` (standard input from /dev/null, standard output captured) and
// checks its answer: at most 4,096 bytes of output and a zero exit status ("candidate self-test
// failed"), one update lifecycle record (its decoding error otherwise), an executable probe of
// management version 1 for `expected_platform` ("candidate self-test does not match manifest"). When
// `time_limit` passes first: "candidate self-test timed out". The candidate runs contained
// (platform/contained_process.h): before this returns, it and every process it started have
// ended and are collected, also one that left its process group.
common::Result<relay_lib::schema::ReleaseVersion, common::IoError> run_self_test(
    const std::filesystem::path& candidate, std::uint8_t expected_platform, std::chrono::milliseconds time_limit,
    platform::contained_process::Containment containment = platform::contained_process::for_this_process());

}  // namespace mesh_vpn::management::staging
