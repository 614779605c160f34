#include "mesh_vpn/kernel_gateway/wintun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/blake3.h"
#include "common/hex.h"
#include "common/result.h"
#include "support/temp_dir.h"

namespace kernel_gateway_wintun_test {
namespace fs = std::filesystem;
namespace wintun = mesh_vpn::kernel_gateway::wintun;
using mesh_vpn::VpnError;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kIntegrity = "protected Wintun library failed integrity verification";

common::uuid::Uuid id(std::uint8_t n) {
  common::uuid::Uuid u{};
  u.fill(n);
  return u;
}

Bytes library() {
  auto l = wintun::embedded_library();
  return Bytes(l.begin(), l.end());
}

void write(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string outcome(const common::Result<fs::path, VpnError>& r) { return r ? "ok" : r.error().detail(); }

std::vector<std::string> staging_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("wintun-stage-")) names.push_back(e.path().filename());
  }
  return names;
}

struct LibraryStaging : ::testing::Test {
  support::TempDir dir;
  fs::path runtime = dir.path() / "OstrevaneNative";
  fs::path final_file = runtime / "wintun-0.14.1-x64.dll";
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the runtime directory is administrators-only: needs root";
  }
};

TEST(EmbeddedLibrary, IsTheFixedBlobOfItsSize) {
  // b3sum of the 427,552-byte extended output of the context string, computed outside the host.
  EXPECT_EQ(common::hex::encode(common::Blake3::hash(wintun::embedded_library())),
            "065a96404e4dddd9622719eeb4ec744febeb9ca15939c344a7c6357e0e9a6dd7");
  EXPECT_EQ(wintun::staging_file_name(*common::uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0")),
            "wintun-stage-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.tmp");
}

TEST_F(LibraryStaging, PublishesOneCompleteFileOfOneLinkAndReusesIt) {
  auto staged = wintun::stage_library(runtime, id(1));
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(*staged, final_file);
  EXPECT_EQ(support::read_file(final_file), library());
  struct stat st {};
  ASSERT_EQ(::stat(final_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_size, 427'552);
  EXPECT_TRUE(staging_files(runtime).empty());
  ASSERT_EQ(::stat(runtime.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "made administrators-only when missing";

  ASSERT_EQ(::stat(final_file.c_str(), &st), 0);
  const ino_t inode = st.st_ino;
  EXPECT_EQ(outcome(wintun::stage_library(runtime, id(2))), "ok");
  ASSERT_EQ(::stat(final_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode) << "a verified final file is kept";
}

TEST_F(LibraryStaging, WhateverHoldsTheFinalNameMustBeTheLibraryItself) {
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  const fs::path good_copy = dir.path() / "good.dll";
  write(good_copy, library());
  Bytes flipped = library();
  flipped[200'000] ^= 0x01;
  Bytes longer = library();
  longer.push_back(0);
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"one byte changed", [&] { write(final_file, flipped); }},
      {"one byte more", [&] { write(final_file, longer); }},
      {"one byte short",
       [&] {
         Bytes shorter = library();
         shorter.pop_back();
         write(final_file, shorter);
       }},
      {"a link to a good copy", [&] { fs::create_symlink(good_copy, final_file); }},
      {"a second link to a good copy", [&] { fs::create_hard_link(good_copy, final_file); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(final_file.c_str(), 0600), 0); }},
      {"a directory", [&] { fs::create_directory(final_file); }},
  };
  for (const auto& c : cases) {
    c.plant();
    struct stat before {};
    ASSERT_EQ(::lstat(final_file.c_str(), &before), 0);
    // A FIFO or a device must not stall the start: the call runs beside a bound.
    auto staged = std::async(std::launch::async, [&] { return wintun::stage_library(runtime, id(3)); });
    ASSERT_EQ(staged.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.what << " blocked the staging";
    EXPECT_EQ(outcome(staged.get()), kIntegrity) << c.what;
    struct stat after {};
    ASSERT_EQ(::lstat(final_file.c_str(), &after), 0);
    EXPECT_TRUE(after.st_ino == before.st_ino && after.st_size == before.st_size && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec)
        << c.what << " was replaced";
    EXPECT_TRUE(staging_files(runtime).empty()) << c.what;
    fs::remove(final_file);
  }
  EXPECT_EQ(support::read_file(good_copy), library());
}

TEST_F(LibraryStaging, ALongFileIsReadOnlyOneBytePastTheLibrary) {
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  write(final_file, library());
  ASSERT_EQ(::truncate(final_file.c_str(), 64 << 20), 0);  // sparse: 64 MiB that begin with the library
  auto rchar = [] {
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
      if (key == "rchar:") return value;
    }
    return -1LL;
  };
  const long long before = rchar();
  auto verified = wintun::verify_library(final_file);
  const long long read = rchar() - before;
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().detail(), kIntegrity);
  EXPECT_LE(read, 427'553 + 4'096) << "the reading of /proc itself aside";
  EXPECT_GE(read, 427'553);
}

TEST_F(LibraryStaging, AStagingFileOfTheSameIdFailsTheStartAndIsDeleted) {
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  const fs::path staging = runtime / wintun::staging_file_name(id(4));
  support::write_file(staging, "left by a stopped start");
  auto staged = wintun::stage_library(runtime, id(4));
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind(), VpnError::Kind::Io);
  ASSERT_NE(staged.error().io_error(), nullptr);
  EXPECT_EQ(staged.error().io_error()->code(), EEXIST);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(final_file));
  EXPECT_EQ(outcome(wintun::stage_library(runtime, id(4))), "ok") << "the next start with that id stages";
}

TEST_F(LibraryStaging, ARuntimeDirectoryOthersCanChangeIsRefused) {
  const std::string prefix = "Windows admin-only storage check failed: ";
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0770);
  auto group = wintun::stage_library(runtime, id(5));
  EXPECT_EQ(group.error().kind(), VpnError::Kind::Security);
  EXPECT_EQ(group.error().detail(), prefix + "protected path permits writes from an untrusted principal");
  ::chmod(runtime.c_str(), 0700);
  ASSERT_EQ(::chown(runtime.c_str(), 1000, 1000), 0);
  EXPECT_EQ(outcome(wintun::stage_library(runtime, id(5))),
            prefix + "protected path owner is not SYSTEM, Administrators or the host user");
  fs::remove(runtime);
  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", runtime);
  EXPECT_EQ(outcome(wintun::stage_library(runtime, id(5))), prefix + "protected path is linked, redirected or of the wrong kind");
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

TEST_F(LibraryStaging, ConcurrentStartsAllSucceedWithOneFinalFile) {
  for (int round = 0; round < 5; ++round) {
    fs::remove_all(runtime);
    std::vector<std::future<common::Result<fs::path, VpnError>>> starts;
    for (std::uint8_t i = 0; i < 8; ++i) {
      starts.push_back(std::async(std::launch::async, [&, i] { return wintun::stage_library(runtime, id(static_cast<std::uint8_t>(10 + i))); }));
    }
    for (auto& s : starts) EXPECT_EQ(outcome(s.get()), "ok");
    EXPECT_EQ(std::distance(fs::directory_iterator(runtime), fs::directory_iterator()), 1);
    EXPECT_EQ(support::read_file(final_file), library());
  }
}

TEST(VerifyLibrary, AMissingFileCannotBeInspected) {
  support::TempDir dir;
  EXPECT_EQ(wintun::verify_library(dir.path() / "none.dll").error().text(),
            "TUN device error: cannot inspect protected Wintun library: No such file or directory (os error 2)");
}

}  // namespace kernel_gateway_wintun_test
