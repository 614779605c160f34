/*
 * Exercises identity key files on a real file system: creation with private modes, reading back,
 * repair or refusal of a key that other accounts can read, length checks, and a race between
 * creating and reading. Key handles are compared through identity(), not by pointer. The
 * permission test installs a log sink to see the warning and takes it out again at its end.
 */
#include "mesh_vpn/storage/identity.h"

#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/log.h"
#include "support/temp_dir.h"

namespace mesh_vpn_identity_test {
namespace identity = mesh_vpn::storage::identity;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits, so a regular file with mode 0100600 compares as 0600.
  return st.st_mode & 07777;
}

TEST(IdentityKeyFile, CreatesPrivateFileAndParents) {
  support::TempDir dir;
  // This directory gets an explicit chmod, since the umask shapes what create_directories sets.
  // Its 0755 must survive, while create_key_file makes the two levels below it with 0700.
  std::filesystem::create_directories(dir.path() / "existing");
  ::chmod((dir.path() / "existing").c_str(), 0755);
  auto path = dir.path() / "existing" / "new" / "deeper" / "host.key";
  auto key = identity::create_key_file(path);
  ASSERT_TRUE(key) << key.error().text();
  auto bytes = support::read_file(path);
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "existing" / "new"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "existing" / "new" / "deeper"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "existing"), 0755u);  // left as it was

  auto reread = identity::from_key_bytes(path, bytes);
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)->identity(), (*key)->identity());

  // Creating again refuses and leaves the bytes alone; no temporary file is left behind.
  auto again = identity::create_key_file(path);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().already_exists());
  EXPECT_EQ(support::read_file(path), bytes);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);

  auto other = identity::create_key_file(dir.path() / "other.key");
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->identity(), (*key)->identity());
}

TEST(IdentityKeyFile, AKeyOthersCanReadIsMadePrivateOrRefused) {
  support::TempDir dir;
  auto capture = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("info"), {capture});
  auto path = dir.path() / "host.key";
  auto key = identity::create_key_file(path);
  ASSERT_TRUE(key);
  // Read access for the group and for others is tried together and apart: 0640 opens the key to
  // the group, 0604 to everyone else. The read succeeds in each case and brings the file back to
  // 0600.
  for (mode_t mode : {0644, 0640, 0604, 0660}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    capture->clear();
    auto read = identity::read_key_file(path);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ((*read)->identity(), (*key)->identity());
    EXPECT_EQ(mode_of(path), 0600u) << std::oct << mode;
    auto records = capture->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, common::log::Level::Warn);
    EXPECT_EQ(records[0].message, "the identity key file was readable by other accounts; it is now private to its owner");
    ASSERT_NE(records[0].field("path"), nullptr);
    EXPECT_EQ(*records[0].field("path"), path.string());
  }
  capture->clear();
  ASSERT_TRUE(identity::load_or_create(path));  // a private key says nothing
  EXPECT_TRUE(capture->records().empty());

  // A key of another account that others may read is refused and left as it is (as root only,
  // where the file can be given away).
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // Root may still chmod a file it has given away, so the unchanged 0644 below comes from a
    // decision to refuse, not from a lack of permission.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    auto refused = identity::load_or_create(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "identity error at " + path.string() +
                  ": identity must be private to its owner, and it belongs to another account that lets others read it");
    EXPECT_EQ(mode_of(path), 0644u);
  }
  common::log::install(*common::log::Filter::parse("info"), {});
}

TEST(IdentityKeyFile, WrongLengthsAreRefusedWithThePath) {
  // Empty, one byte short and one byte long: the length must match exactly, so no input is padded
  // or cut.
  for (std::size_t len : {0u, 31u, 33u}) {
    std::vector<std::uint8_t> bytes(len, 7);
    auto r = identity::from_key_bytes("/etc/ostrevane/host.key", bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "identity error at /etc/ostrevane/host.key: identity must contain exactly 32 bytes");
  }
  std::vector<std::uint8_t> zeros(32, 0);
  EXPECT_TRUE(identity::from_key_bytes("k", zeros));
  EXPECT_EQ(identity::key_file_failure("/k", common::IoError(EACCES)).text(),
            "identity error at /k: Permission denied (os error 13)");
}

TEST(IdentityKeyFile, ReaderRacingCreatorNeverSeesShortFile) {
  support::TempDir dir;
  for (int round = 0; round < 50; ++round) {
    // A fresh name per round is needed because create_key_file refuses an existing file.
    auto path = dir.path() / ("race-" + std::to_string(round) + ".key");
    std::atomic<bool> done{false};
    std::atomic<int> short_reads{0};
    std::thread reader([&] {
      while (!done.load()) {
        // This overload reports an absent file through ec, so polls before the file appears are
        // not counted. A size such as 0 or 16 would mean that the name became visible before the
        // 32 bytes were in place.
        std::error_code ec;
        auto size = std::filesystem::file_size(path, ec);
        if (!ec && size != 32) short_reads++;
      }
    });
    ASSERT_TRUE(identity::create_key_file(path));
    // The flag must be set before the join, as the reader loops until it sees it.
    done = true;
    reader.join();
    EXPECT_EQ(short_reads.load(), 0);
  }
}

}  // namespace mesh_vpn_identity_test
