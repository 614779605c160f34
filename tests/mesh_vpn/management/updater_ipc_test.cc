#include "mesh_vpn/management/updater_ipc.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/private_file.h"
#include "support/temp_dir.h"

namespace management_updater_ipc_test {

namespace ipc = mesh_vpn::management::updater_ipc;
namespace rs = relay_lib::schema;
namespace fs = std::filesystem;

rs::RootStatus status() { return {.generation = 2, .state = 1}; }

TEST(UpdaterIpc, WritesADecodableRecordAndReplacesTheOldOne) {
  support::TempDir dir;
  ASSERT_TRUE(ipc::write_record(dir.path(), ipc::kRequestFile, rs::ChallengeRequest{}));
  ASSERT_TRUE(ipc::write_record(dir.path(), ipc::kRequestFile, status()));
  auto bytes = platform::private_file::read(dir.path() / ipc::kRequestFile, 4096);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(rs::UpdateLifecycleMessage::decode(*bytes), rs::UpdateLifecycleRecord(status()));
  EXPECT_FALSE(fs::exists(dir.path() / ipc::kPendingFile));
}

TEST(UpdaterIpc, RefusedRecordWritesNoBytes) {
  support::TempDir dir;
  rs::RootJournal journal{.state = 0};
  auto written = ipc::write_record(dir.path(), ipc::kRequestFile, journal);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "management record uses an invalid payload");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(UpdaterIpc, PendingFileLeftWhenFoundRemovedWhenItsOwn) {
  support::TempDir dir;
  // Found: the write fails and leaves it (and the target) as they were.
  { std::ofstream(dir.path() / ipc::kPendingFile) << "other"; }
  auto blocked = ipc::write_record(dir.path(), ipc::kRequestFile, status());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().already_exists());
  EXPECT_TRUE(fs::exists(dir.path() / ipc::kPendingFile));
  EXPECT_FALSE(fs::exists(dir.path() / ipc::kRequestFile));
  fs::remove(dir.path() / ipc::kPendingFile);

  // Created by this write, which then fails (a directory holds the final name): removed, so the
  // next write is not blocked.
  fs::create_directory(dir.path() / ipc::kRequestFile);
  fs::create_directory(dir.path() / ipc::kRequestFile / "x");
  EXPECT_FALSE(ipc::write_record(dir.path(), ipc::kRequestFile, status()));
  EXPECT_FALSE(fs::exists(dir.path() / ipc::kPendingFile));
  EXPECT_TRUE(ipc::write_record(dir.path(), ipc::kHealthFile, status()));

  // A link in the pending file's place is never followed.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / ipc::kPendingFile);
  EXPECT_FALSE(ipc::write_record(dir.path(), ipc::kHealthFile, status()));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

}  // namespace management_updater_ipc_test
