#include "platform/key_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/result.h"
#include "support/temp_dir.h"

namespace platform_key_store_test {
namespace ks = platform::key_store;
namespace fs = std::filesystem;

constexpr std::string_view kKey = "SOFTWARE/Microsoft/Windows NT/CurrentVersion";

struct KeyStore : ::testing::Test {
  support::TempDir dir;
  fs::path root = dir.path() / "ostrevane";
  fs::path key_dir = root / "registry" / "HKLM" / "SOFTWARE" / "Microsoft" / "Windows NT" / "CurrentVersion";
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the key store's directories are administrators-only: needs root";
  }
  common::Result<std::optional<std::string>, ks::Failure> read(std::string_view name = "SystemRoot", std::size_t limit = 64) {
    return ks::read_value(root, "HKLM", kKey, name, limit);
  }
  // The value, "(none)", or "error: " and the failure.
  std::string shown(std::string_view name = "SystemRoot", std::size_t limit = 64) {
    auto got = read(name, limit);
    if (!got) return "error: " + got.error().text();
    return *got ? **got : "(none)";
  }
};

TEST_F(KeyStore, WritesOneRootOwnedPrivateFilePerValueAndReadsItBack) {
  EXPECT_EQ(shown(), "(none)") << "no store yet: no value";
  ASSERT_TRUE(ks::write_value(root, "HKLM", kKey, "SystemRoot", "/var/lib/ostrevane/sysroot"));
  ASSERT_TRUE(ks::write_value(root, "HKLM", kKey, "SystemRoot", "/srv/sysroot"));
  EXPECT_EQ(shown(), "/srv/sysroot");
  EXPECT_EQ(shown("Other"), "(none)") << "another value of the same key";

  for (fs::path p = key_dir; p != dir.path(); p = p.parent_path()) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0700) << p;
  }
  struct stat st {};
  ASSERT_EQ(::lstat((key_dir / "SystemRoot").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600);
  EXPECT_EQ(std::distance(fs::directory_iterator(key_dir), fs::directory_iterator()), 1) << "no temporary file left";
}

TEST_F(KeyStore, RefusesNamesThatLeaveTheirKeyAndValuesItCannotTrust) {
  for (std::string_view key : {"SOFTWARE/../x", "SOFTWARE//x", "/SOFTWARE", "", "."}) {
    auto written = ks::write_value(root, "HKLM", key, "SystemRoot", "x");
    ASSERT_FALSE(written) << key;
    EXPECT_EQ(written.error().kind, ks::Failure::Kind::Name) << key;
  }
  EXPECT_EQ(ks::write_value(root, "HKLM", kKey, "a/b", "x").error().kind, ks::Failure::Kind::Name);
  EXPECT_EQ(ks::write_value(root, "..", kKey, "x", "x").error().kind, ks::Failure::Kind::Name);
  EXPECT_FALSE(fs::exists(root / "registry" / "x"));

  ASSERT_TRUE(ks::write_value(root, "HKLM", kKey, "SystemRoot", "/srv/sysroot"));
  const fs::path value = key_dir / "SystemRoot";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<void()> undo;
    ks::Failure::Kind kind;
  } cases[] = {
      {"a group-writable value", [&] { ::chmod(value.c_str(), 0620); }, [&] { ::chmod(value.c_str(), 0600); },
       ks::Failure::Kind::Value},
      {"a value of another owner", [&] { (void)!::chown(value.c_str(), 1000, 0); }, [&] { (void)!::chown(value.c_str(), 0, 0); },
       ks::Failure::Kind::Value},
      {"a key directory of another owner", [&] { (void)!::chown(key_dir.c_str(), 1000, 0); },
       [&] { (void)!::chown(key_dir.c_str(), 0, 0); }, ks::Failure::Kind::Key},
      {"a second link to the value", [&] { fs::create_hard_link(value, dir.path() / "second"); },
       [&] { fs::remove(dir.path() / "second"); }, ks::Failure::Kind::Value},
      {"a link in place of the value",
       [&] {
         fs::rename(value, dir.path() / "real");
         fs::create_symlink(dir.path() / "real", value);
       },
       [&] {
         fs::remove(value);
         fs::rename(dir.path() / "real", value);
       },
       ks::Failure::Kind::Value},
      {"a link in place of a key directory",
       [&] {
         fs::rename(key_dir, dir.path() / "key");
         fs::create_directory_symlink(dir.path() / "key", key_dir);
       },
       [&] {
         fs::remove(key_dir);
         fs::rename(dir.path() / "key", key_dir);
       },
       ks::Failure::Kind::Key},
  };
  for (const auto& c : cases) {
    c.make();
    auto got = read();
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind, c.kind) << c.what << ": " << got.error().text();
    c.undo();
    EXPECT_EQ(shown(), "/srv/sysroot") << c.what;
  }

  // Longer than its limit, a FIFO (never waited on), and bytes that are not text.
  EXPECT_EQ(read("SystemRoot", 11).error().kind, ks::Failure::Kind::Value);
  EXPECT_EQ(shown("SystemRoot", 12), "/srv/sysroot");
  ASSERT_EQ(::mkfifo((key_dir / "Fifo").c_str(), 0600), 0);
  EXPECT_EQ(read("Fifo").error().kind, ks::Failure::Kind::Value);
  ASSERT_TRUE(ks::write_value(root, "HKLM", kKey, "Bytes", "\xff\xfe"));
  EXPECT_EQ(read("Bytes").error().kind, ks::Failure::Kind::Value);
}

TEST_F(KeyStore, AReaderBesideAWriterSeesTheOldValueOrTheNewOne) {
  const std::string a(1000, 'a'), b(2000, 'b');
  ASSERT_TRUE(ks::write_value(root, "HKLM", kKey, "SystemRoot", a));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(ks::write_value(root, "HKLM", kKey, "SystemRoot", i % 2 ? a : b));
    done = true;
  });
  int reads = 0;
  while (!done || reads == 0) {
    auto got = read("SystemRoot", 4096);
    ASSERT_TRUE(got && *got) << (got ? "missing" : got.error().text());
    ASSERT_TRUE(**got == a || **got == b) << "a partial value of " << (*got)->size() << " bytes";
    ++reads;
  }
  writer.join();
}

}  // namespace platform_key_store_test
