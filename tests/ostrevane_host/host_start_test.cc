#include "ostrevane_host/host_start.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/log.h"
#include "support/fake_lister.h"
#include "support/temp_dir.h"

namespace ostrevane_host::host_start {
namespace {

namespace fs = std::filesystem;

struct HostStart : ::testing::Test {
  support::TempDir dir;
  support::FakeLister lister = support::home_lister();
  HostStartRequest request() {
    HostStartRequest r;
    r.configuration_path = dir.path() / "conf" / "ostrevane-host.toml";
    return r;
  }
};

TEST_F(HostStart, PathAndSetupAccountFailuresComeBeforeTheBind) {
  auto empty = request();
  empty.configuration_path.clear();
  EXPECT_EQ(prepare_host_start(empty, lister).error().error.full_text(),
            "cannot resolve the host configuration path: cannot make an empty path absolute");
  auto root = request();
  root.configuration_path = "/";
  EXPECT_EQ(prepare_host_start(root, lister).error().error.full_text(), "host configuration directory missing");

  auto unreadable = request();
  unreadable.read_setup_account = [] {
    return std::expected<std::optional<std::string>, common::Error>(std::unexpected(common::Error("cannot read the Ostrevane setup user")));
  };
  EXPECT_EQ(prepare_host_start(unreadable, lister).error().error.full_text(), "cannot read the Ostrevane setup user");
  EXPECT_FALSE(fs::exists(dir.path() / "conf" / "ostrevane-host.toml"));

  support::write_file(dir.path() / "conf" / "administration" / "launcher-key", "short");
  EXPECT_EQ(prepare_launcher_key(dir.path() / "conf" / "administration").error().full_text(),
            "the Ostrevane launcher key is damaged");
}

}  // namespace
}  // namespace ostrevane_host::host_start
