#include "mesh_vpn/native_home/native_state.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "mesh_vpn/windows_service.h"
#include "support/temp_dir.h"

namespace mesh_vpn {
namespace mesh_vpn_native_state_test {

namespace fs = std::filesystem;

class NativeForwardingDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(program_data());
    ::setenv("ProgramData", program_data().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("ProgramData"); }
  fs::path program_data() const { return dir_.path() / "ProgramData"; }
  fs::path native() const { return program_data() / "OstrevaneNative"; }
  fs::path outside() const { return dir_.path() / "outside"; }

  support::TempDir dir_;
};

TEST_F(NativeForwardingDirectory, RemovesItsContentsWithoutFollowingLinks) {
  fs::create_directories(native() / "journal" / "deeper");
  support::write_file(native() / "lease", "lease");
  support::write_file(native() / "journal" / "deeper" / "entry", "entry");
  fs::create_directories(outside());
  support::write_file(outside() / "keep", "keep");
  fs::create_directory_symlink(outside(), native() / "journal" / "linked-directory");
  fs::create_symlink(outside() / "keep", native() / "linked-file");

  ASSERT_TRUE(native_home::native_state::remove_native_forwarding_directory());
  EXPECT_FALSE(fs::exists(fs::symlink_status(native())));
  EXPECT_EQ(support::read_text(outside() / "keep"), "keep");
  EXPECT_TRUE(fs::exists(program_data()));
  // Missing now: removing again is success, through the service module's entry point too.
  EXPECT_TRUE(native_home::native_state::remove_native_forwarding_directory());
  EXPECT_TRUE(windows_service::remove_native_forwarding_directory());
}

TEST_F(NativeForwardingDirectory, ALinkInItsPlaceIsRemovedAndItsTargetKept) {
  fs::create_directories(outside());
  support::write_file(outside() / "keep", "keep");
  fs::create_directory_symlink(outside(), native());
  ASSERT_TRUE(native_home::native_state::remove_native_forwarding_directory());
  EXPECT_FALSE(fs::exists(fs::symlink_status(native())));
  EXPECT_EQ(support::read_text(outside() / "keep"), "keep");
}

TEST_F(NativeForwardingDirectory, OtherFailuresAreInputOutputErrors) {
  // ProgramData that is a file: the directory below it cannot be reached.
  fs::remove(program_data());
  support::write_file(program_data(), "not a directory");
  auto removed = native_home::native_state::remove_native_forwarding_directory();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), VpnError::Kind::Io);
  EXPECT_NE(removed.error().text().find("cannot remove " + native().string() + ": Not a directory"),
            std::string::npos)
      << removed.error().text();

  ::setenv("ProgramData", "relative", 1);
  EXPECT_EQ(native_home::native_state::remove_native_forwarding_directory().error().kind(), VpnError::Kind::Route);
}

}  // namespace mesh_vpn_native_state_test
}  // namespace mesh_vpn
