/*
 * Drives the staging steps for an update on real files: a gzip package is unpacked into an
 * executable candidate, checked against its manifest, and then run as a child process that must
 * print a probe record. The first fixture gives each test its own directory with the two fixed
 * file names, and the self-test fixture extends it, putting shell scripts at the candidate path in
 * place of an unpacked program. Refusals are checked by error code or by message text, and also by
 * what is left on disk or still running. The candidate path must be free before each expansion, so
 * tests that expand more than once clear it in between.
 */
#include "mesh_vpn/management/staging.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/result.h"
#include "mesh_vpn/management/package_fixtures.h"
#include "relay_lib/schema/management_fixtures.h"
#include "support/process_marks.h"
#include "support/temp_dir.h"

namespace management_staging_test {

using namespace package_fixtures;
namespace staging = mesh_vpn::management::staging;
using Code = staging::Code;
using namespace std::chrono_literals;

// The directory is declared first because the two paths are built from it during member
// initialisation. GoogleTest constructs the fixture anew for each test, so no test sees another's
// files.
struct Staging : ::testing::Test {
  support::TempDir dir;
  fs::path package = dir.path() / staging::kPackageFile;
  fs::path candidate = dir.path() / staging::kCandidateFile;
  // Random bytes barely compress, so the gzip member stays close to 150,000 bytes and the cuts and
  // bit flips made below land well inside it. The compressed half is filled in the constructor,
  // since it is computed from the executable half.
  Package pkg{.executable = random_bytes(150'000), .compressed = {}};
  Staging() { pkg.compressed = gzip(pkg.executable); }
  // Returns a new manifest by value that truthfully describes the package, so a test can falsify
  // one field without touching what later calls return.
  rs::ArtifactManifest manifest() const { return pkg.describe(management_fixtures::manifest(management_fixtures::b32(1))); }
  // Puts the given bytes at the package path, then expands them against the manifest. The bytes
  // and the manifest are separate arguments so that a test can make them disagree. Nothing here
  // clears the candidate path: a second call after a successful one would be refused because the
  // file exists.
  common::Result<void, Code> expand(const Bytes& on_disk, const rs::ArtifactManifest& m) {
    write(package, on_disk, fs::perms::owner_read | fs::perms::owner_write);
    return staging::expand_package(package, candidate, m);
  }
};

TEST_F(Staging, ExpandsThePackageIntoANewExecutableCandidate) {
  ASSERT_TRUE(expand(pkg.compressed, manifest()));
  EXPECT_EQ(support::read_file(candidate), pkg.executable);
  // The mask keeps the nine read, write and execute bits, so equality means mode 0700 exactly: a
  // group or other bit fails the test, as does a missing owner execute bit.
  EXPECT_EQ(fs::status(candidate).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Staging, RefusesPackagesThatDoNotMatchTheirManifest) {
  const Bytes trailing = [&] {
    Bytes b = pkg.compressed;
    b.push_back(0);
    return b;
  }();
  // A gzip member ends with an 8-byte trailer, so cutting 9 bytes removes the whole trailer and
  // the last byte of the deflate data.
  const Bytes truncated(pkg.compressed.begin(), pkg.compressed.end() - 9);
  const Bytes corrupt = [&] {
    Bytes b = pkg.compressed;
    // If this byte lies in a stored block it still decodes, and only the CRC at the end gives it
    // away; elsewhere the decoder may fail earlier. The same code is expected either way.
    b[b.size() / 2] ^= 0xff;
    return b;
  }();
  const Bytes bad_crc = [&] {
    Bytes b = pkg.compressed;
    // The trailer holds the CRC in its first four bytes and the length in its last four. Offset
    // size - 6 is therefore the third CRC byte, and the deflate data and the length stay intact.
    b[b.size() - 6] ^= 1;
    return b;
  }();
  struct Case {
    const char* name;
    Bytes on_disk;
    // Falsifies a truthful manifest; the second argument is what lies on disk, for cases whose
    // manifest has to follow the damaged bytes.
    std::function<void(rs::ArtifactManifest&, const Bytes&)> declare;
    Code code;
    // Tells the two stages apart: false where the refusal comes before the candidate is created,
    // true where it comes during or after the expansion, which leaves the file behind.
    bool candidate_created;
  };
  // Makes the compressed size and digest agree with the damaged bytes, so that the refusal has to
  // come from the decompression. Without it the trailing byte would stop at SizeMismatch and the
  // flipped bytes at ArtifactHashMismatch.
  auto describe_disk = [&](rs::ArtifactManifest& m, const Bytes& disk) {
    m.compressed_size = disk.size();
    m.compressed_blake3 = common::Blake3::hash(disk);
  };
  // The Oversized rows also fix the order of the checks: a compressed_size above the limit
  // disagrees with the file on disk too, yet the limit is what gets reported. The largest 64-bit
  // value is included because adding one to it would wrap to 0.
  const std::vector<Case> cases = {
      {"one byte short of compressed_size", pkg.compressed,
       [](auto& m, auto&) { m.compressed_size += 1; }, Code::SizeMismatch, false},
      {"one byte over compressed_size", pkg.compressed,
       [](auto& m, auto&) { m.compressed_size -= 1; }, Code::SizeMismatch, false},
      {"another compressed digest", pkg.compressed,
       [](auto& m, auto&) { m.compressed_blake3[0] ^= 1; }, Code::ArtifactHashMismatch, false},
      {"bytes after the gzip member", trailing, describe_disk, Code::CompressionInvalid, true},
      {"member cut short", truncated, describe_disk, Code::CompressionInvalid, true},
      {"corrupt deflate data", corrupt, describe_disk, Code::CompressionInvalid, true},
      {"trailer CRC mismatch", bad_crc, describe_disk, Code::CompressionInvalid, true},
      {"expands to one byte more", pkg.compressed,
       [](auto& m, auto&) { m.uncompressed_size -= 1; }, Code::SizeMismatch, true},
      {"expands to one byte less", pkg.compressed,
       [](auto& m, auto&) { m.uncompressed_size += 1; }, Code::SizeMismatch, true},
      {"another executable digest", pkg.compressed,
       [](auto& m, auto&) { m.executable_blake3[0] ^= 1; }, Code::ArtifactHashMismatch, true},
      {"uncompressed_size above 256 MiB", pkg.compressed,
       [](auto& m, auto&) { m.uncompressed_size = staging::kMaxFileSize + 1; }, Code::Oversized, false},
      {"uncompressed_size the largest value", pkg.compressed,
       [](auto& m, auto&) { m.uncompressed_size = UINT64_MAX; }, Code::Oversized, false},
      {"compressed_size above 256 MiB", pkg.compressed,
       [](auto& m, auto&) { m.compressed_size = staging::kMaxFileSize + 1; }, Code::Oversized, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows that create a candidate leave it there, and the next expansion would then fail with
    // StorageFailure instead of its own code. Removing a path that does not exist is no error.
    fs::remove(candidate);
    auto m = manifest();
    c.declare(m, c.on_disk);
    auto expanded = expand(c.on_disk, m);
    ASSERT_FALSE(expanded);
    EXPECT_EQ(expanded.error(), c.code);
    EXPECT_EQ(fs::exists(candidate), c.candidate_created);
  }
}

TEST_F(Staging, ALyingSizeStopsTheExpansionAtItsBound) {
  // 64 MiB of zeros in a small member, declared as 1,000 bytes: the candidate never grows past
  // 1,001 bytes.
  Package bomb{.executable = Bytes(64 << 20, 0), .compressed = {}};
  bomb.compressed = gzip(bomb.executable, 9);
  // The manifest is truthful about the compressed bytes and only uncompressed_size lies, so the
  // early checks pass and the refusal comes from the expansion itself.
  auto m = bomb.describe(manifest());
  m.uncompressed_size = 1'000;
  auto expanded = expand(bomb.compressed, m);
  ASSERT_FALSE(expanded);
  EXPECT_EQ(expanded.error(), Code::SizeMismatch);
  EXPECT_LE(fs::file_size(candidate), 1'000u);
}

TEST_F(Staging, WhatStandsInPlaceOfAStagingFileIsRefused) {
  // An existing candidate, also a link to a file elsewhere, is never written.
  support::write_file(dir.path() / "elsewhere", "keep");
  // An open that followed this link would overwrite the text in the other file, which is why the
  // text is read back after the refusal.
  fs::create_symlink(dir.path() / "elsewhere", candidate);
  auto expanded = expand(pkg.compressed, manifest());
  ASSERT_FALSE(expanded);
  EXPECT_EQ(expanded.error(), Code::StorageFailure);
  EXPECT_EQ(support::read_text(dir.path() / "elsewhere"), "keep");
  // Removes the link and not its target. With the candidate path free again, the refusals that
  // follow can come only from the package path.
  fs::remove(candidate);

  // A directory or a link at the package path.
  fs::remove(package);
  fs::create_directory(package);
  // Called directly, because the fixture's helper would first try to write a file at the package
  // path, where the directory now stands.
  EXPECT_EQ(staging::expand_package(package, candidate, manifest()).error(), Code::StorageFailure);
  fs::remove(package);
  write(dir.path() / "real.gz", pkg.compressed);
  // The link leads to a correct package, so it is refused for being a link and not for its
  // contents.
  fs::create_symlink(dir.path() / "real.gz", package);
  EXPECT_EQ(staging::expand_package(package, candidate, manifest()).error(), Code::StorageFailure);
  // A bad package path is refused before the candidate is created, so none is left to clean up.
  EXPECT_FALSE(fs::exists(candidate));
  auto opened = staging::open_update_file(package);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "update path is not a regular file");
}

TEST_F(Staging, UpdateFilesOpenOnlyAsRegularFiles) {
  write(package, pkg.compressed);
  // Readable while another process holds it open for writing.
  int writer = ::open(package.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // The writer is still open during this call, which is the point of the test. It is closed before
  // the next assertion, since a failing ASSERT returns from the test at once.
  auto opened = staging::open_update_file(package);
  ::close(writer);
  ASSERT_TRUE(opened) << opened.error().text();
  // The digest call takes the opened file over by move, together with the length the file must
  // have.
  EXPECT_EQ(staging::file_digest(std::move(*opened), pkg.compressed.size()), common::Blake3::hash(pkg.compressed));

  const fs::path directory = dir.path() / "a-directory";
  fs::create_directory(directory);
  const fs::path fifo = dir.path() / "a-fifo";
  // Nothing opens the FIFO for writing, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = dir.path() / "a-link";
  // The link names a valid package, which opened without complaint above; only the link itself can
  // be the reason for the refusal.
  fs::create_symlink(package, link);
  struct Case {
    fs::path path;
    std::string text;
  } cases[] = {
      {directory, "update path is not a regular file"},
      {fifo, "update path is not a regular file"},  // opened without waiting for a writer
      {link, "update path is not a regular file"},
      {dir.path() / "missing", "No such file or directory (os error 2)"},  // the open's error as it is
      {package / "below-a-file", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto refused = staging::open_update_file(c.path);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().text(), c.text) << c.path;
  }
}

TEST_F(Staging, RemovesStagingFiles) {
  EXPECT_TRUE(staging::remove_staged_files(dir.path()));  // nothing there: removed
  write(package, {1});
  write(candidate, {2});
  EXPECT_TRUE(staging::remove_staged_files(dir.path()));
  EXPECT_FALSE(fs::exists(package) || fs::exists(candidate));

  // A package that cannot be removed (a directory in its place): the candidate is not tried.
  fs::create_directory(package);
  write(candidate, {2});
  EXPECT_EQ(staging::remove_staged_files(dir.path()).error(), Code::StorageFailure);
  // The surviving candidate shows the order of removal: the package goes first, and a failure
  // there ends the call.
  EXPECT_TRUE(fs::exists(candidate));

  // A link is removed, not what it names.
  fs::remove(package);
  // The link points at the candidate left from the step above, so a removal that followed it would
  // delete that file and fail the last check.
  fs::create_symlink(candidate, package);
  EXPECT_TRUE(staging::remove_file(package));
  EXPECT_TRUE(fs::exists(candidate));
}

TEST_F(Staging, DigestsAFileOfExactlyItsLength) {
  write(package, pkg.compressed);
  // The file is a gzip package, not a program: hashing reads the bytes as they are and does not
  // look at the format.
  EXPECT_EQ(staging::hash_executable(package), common::Blake3::hash(pkg.compressed));
  // Each digest call consumes the file it is given, so each one needs a newly opened file.
  auto open = [&] { return std::move(*staging::open_update_file(package)); };
  EXPECT_EQ(staging::file_digest(open(), pkg.compressed.size() + 1).error(), Code::SizeMismatch);
  // The file is far shorter than this length, yet the answer is Oversized and not SizeMismatch:
  // the limit is tested before the length.
  EXPECT_EQ(staging::file_digest(open(), staging::kMaxFileSize + 1).error(), Code::Oversized);
  // The running executable is read like any other file: whole, or refused over the size limit (a
  // sanitizer build of these tests can pass it).
  auto self = staging::hash_current_executable();
  if (fs::file_size("/proc/self/exe") > staging::kMaxFileSize) {
    EXPECT_EQ(self.error(), Code::Oversized);
  } else {
    EXPECT_TRUE(self);
  }
}

// The self-test of a candidate: a real child process.
struct SelfTest : Staging {
  // Puts the program at the candidate path and runs it. The default limit of 20 s is far more than
  // a short script needs, so a slow machine does not turn a good answer into a timeout.
  common::Result<rs::ReleaseVersion, common::IoError> run(const Bytes& program, std::chrono::milliseconds limit = 20s) {
    fs::remove(candidate);
    write(candidate, program);
    return staging::run_self_test(candidate, staging::kLinuxPlatform, limit);
  }
  // For programs that must be refused. If one passes, the EXPECT records it and the empty string
  // makes the caller's comparison fail too, with no error read from a result that has none. An
  // ASSERT cannot be used here, as it returns without a value.
  std::string error_of(const Bytes& program, std::chrono::milliseconds limit = 20s) {
    auto r = run(program, limit);
    EXPECT_FALSE(r);
    return r ? "" : r.error().text();
  }
};

TEST_F(SelfTest, ReadsTheCandidatesProbe) {
  // The candidate is a script whose standard output is the encoded probe record, so the version
  // travels through a real process and back.
  auto version = run(script(print_bytes(probe_bytes({1, 3, 0}))));
  ASSERT_TRUE(version) << version.error().text();
  EXPECT_EQ(*version, (rs::ReleaseVersion{1, 3, 0}));

  // Exactly 4,096 bytes of output (the record and padding after it) are read.
  Bytes padded = probe_bytes({1, 3, 0});
  // Zeros fill the record up to the output limit exactly; one more byte, 4,097 in all, turns the
  // same answer into a failure.
  padded.resize(staging::kMaxSelfTestOutput, 0);
  EXPECT_TRUE(run(script(print_bytes(padded))));
  padded.push_back(0);
  EXPECT_EQ(error_of(script(print_bytes(padded))), "candidate self-test failed");
}

TEST_F(SelfTest, RefusesAFailingOrForeignAnswer) {
  const std::string probe = print_bytes(probe_bytes({1, 3, 0}));
  // The printed probe is the right one, but a non-zero exit status outweighs it.
  EXPECT_EQ(error_of(script(probe + "\nexit 3")), "candidate self-test failed");
  EXPECT_EQ(error_of(script(print_bytes(probe_bytes({1, 3, 0}, 0)))), "candidate self-test does not match manifest");
  auto status = rs::UpdateLifecycleMessage::encode(rs::RootStatus{});
  // A well-formed record of another kind decodes, so it is reported as a mismatch; text and empty
  // output do not decode and are reported as malformed.
  EXPECT_EQ(error_of(script(print_bytes(*status))), "candidate self-test does not match manifest");
  EXPECT_EQ(error_of(script("echo hello")), "management record is malformed");
  EXPECT_EQ(error_of(script("")), "management record is malformed");
  // Not executable at all.
  fs::remove(candidate);
  // With no execute bit set at all, execution is denied to root as well, so this holds whichever
  // user runs the tests.
  write(candidate, script(probe), fs::perms::owner_read);
  EXPECT_FALSE(staging::run_self_test(candidate, staging::kLinuxPlatform, 20s));
}

TEST_F(SelfTest, KillsAndReapsACandidateThatHangsOrFloods) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  // A helper started with setsid leaves the candidate's session and process group, so a signal to
  // that group would miss it. The trailing ":" keeps the inner shell from replacing itself with
  // sleep, which leaves two processes to end. Flooding breaks the output limit and so fails before
  // the timeout, while closing the output must not be taken for an exit: that candidate still runs
  // into the time limit.
  const std::vector<Case> cases = {
      // A helper of its own keeps running too, and one in a session of its own: all of them go.
      {"hangs", "sleep 600 &\nsleep 600", "candidate self-test timed out"},
      {"its child calls setsid and sleeps", "setsid sh -c 'sleep 600; :' &\nsleep 600", "candidate self-test timed out"},
      {"floods", "setsid sleep 600 &\nwhile :; do echo flood; done", "candidate self-test failed"},
      {"closes its output and hangs", "exec >&-\nsetsid sleep 600 &\nsleep 600", "candidate self-test timed out"},
  };
  using platform::contained_process::Containment;
  for (const auto containment : {Containment::PidNamespace, Containment::Subreaper}) {
    if (containment == Containment::PidNamespace && ::geteuid() != 0) continue;  // needs root
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (containment == Containment::Subreaper ? ", reaper" : ", namespace"));
      // A new mark for each run, so that the final check finds processes of this candidate only.
      // The prologue stands before the body in the script and has run by the time the helpers
      // start.
      const auto mark = support::process_mark();
      fs::remove(candidate);
      write(candidate, script(support::mark_prologue(mark) + c.body));
      auto started = std::chrono::steady_clock::now();
      auto r = staging::run_self_test(candidate, staging::kLinuxPlatform, 1500ms, containment);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      // The limit is 1.5 s and the helpers sleep for 600 s, so 10 s leaves room for a slow machine
      // and still catches a call that waits for them to finish.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
      EXPECT_EQ(support::marked_processes(mark), std::vector<int>{}) << "a process of the candidate was left";
    }
  }
}

// A candidate that answers and exits, leaving a child in a session of its own: the answer
// stands, and the child ends with the candidate.
TEST_F(SelfTest, WhatAPassingCandidateLeavesBehindEnds) {
  using platform::contained_process::Containment;
  for (const auto containment : {Containment::PidNamespace, Containment::Subreaper}) {
    if (containment == Containment::PidNamespace && ::geteuid() != 0) continue;
    const auto mark = support::process_mark();
    fs::remove(candidate);
    // The background child closes its inherited output. A pipe reports its end only when every
    // writer has closed it, so otherwise the child would hold the candidate's output open while it
    // sleeps.
    write(candidate, script(support::mark_prologue(mark) + "setsid sh -c 'exec >&-; sleep 600; :' &\n" +
                            print_bytes(probe_bytes({1, 3, 0}))));
    auto version = staging::run_self_test(candidate, staging::kLinuxPlatform, 20s, containment);
    ASSERT_TRUE(version) << version.error().text();
    EXPECT_EQ(*version, (rs::ReleaseVersion{1, 3, 0}));
    // The child would sleep for 600 s, so finding no marked process right after the call means
    // that it was ended and did not finish by itself.
    EXPECT_EQ(support::marked_processes(mark), std::vector<int>{});
  }
}

}  // namespace management_staging_test
