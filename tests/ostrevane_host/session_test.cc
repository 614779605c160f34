#include "ostrevane_host/session.h"

#include <gtest/gtest.h>

#include "ostrevane_host/admin_storage.h"
#include "ostrevane_host/setup.h"
#include "support/fake_lister.h"
#include "support/temp_dir.h"

namespace ostrevane_host::session {
namespace {

namespace fs = std::filesystem;

class FakePlatform final : public CleanupPlatform {
 public:
  bool installed = false;
  std::optional<common::Error> rule_failure;
  std::vector<std::string> windows;
  std::expected<bool, common::Error> inspect_host_service() override { return installed; }
  std::expected<void, common::Error> remove_lan_rule() override {
    if (rule_failure) return std::unexpected(*rule_failure);
    return {};
  }
  std::expected<void, common::Error> show_error_window(const std::string& text) override {
    windows.push_back(text);
    return {};
  }
};

struct Uninstall : ::testing::Test {
  support::TempDir dir;
  fs::path conf = dir.path() / "conf";
  fs::path config = conf / "ostrevane-host.toml";
  FakePlatform platform;

  void SetUp() override {
    auto lister = support::home_lister();
    ASSERT_TRUE(setup::load_or_create_configuration({config, {}, std::nullopt, false, std::nullopt}, lister));
    ASSERT_TRUE(admin_storage::prepare_directory(conf));
    fs::create_directories(conf / "logs");
    support::write_file(conf / "logs" / "ostrevane-host.log", "log");
    support::write_file(conf / "dns.toml", "dns_servers = []\n");
    support::write_file(conf / ".dns-1f", "left over");
    support::write_file(conf / "ostrevane-host.tmp-0c1d", "left over");
  }
};

TEST_F(Uninstall, RefusedBesideTheInstalledService) {
  platform.installed = true;
  EXPECT_EQ(session_cleanup(config, true, platform).error().full_text(),
            "Ostrevane runs for everyone on this computer; uninstall it from Installed apps");
  EXPECT_TRUE(fs::exists(config));
}

TEST_F(Uninstall, PurgeRemovesOnlyTheHostsFiles) {
  support::write_file(conf / "notes.txt", "the owner's");
  fs::create_directory(dir.path() / "elsewhere");
  support::write_file(dir.path() / "elsewhere" / "keep", "x");
  fs::remove_all(conf / "logs");
  fs::create_directory_symlink(dir.path() / "elsewhere", conf / "logs");

  ASSERT_TRUE(session_cleanup(config, true, platform));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(conf)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "keep"));  // the link went, not its target
  EXPECT_TRUE(platform.windows.empty());

  fs::remove(conf / "notes.txt");
  ASSERT_TRUE(session_cleanup(config, true, platform));
  EXPECT_FALSE(fs::exists(conf));
  EXPECT_TRUE(session_cleanup(config, true, platform));  // nothing left: still a success
}

TEST_F(Uninstall, WithoutPurgeOrAfterARefusedRuleRemovalTheFilesStay) {
  ASSERT_TRUE(session_cleanup(config, false, platform));
  EXPECT_TRUE(fs::exists(config));
  platform.rule_failure = common::Error("administrator approval was canceled or the firewall change failed");
  ASSERT_TRUE(session_cleanup(config, true, platform));
  EXPECT_TRUE(fs::exists(config));
  ASSERT_EQ(platform.windows.size(), 1u);
  EXPECT_EQ(platform.windows[0],
            "Ostrevane is being removed, but its cleanup did not finish: administrator approval was canceled or the "
            "firewall change failed. If you allowed administration on your home network, remove the rule "
            "Ostrevane-Host-Administration-LAN in Windows Defender Firewall yourself.");
}

}  // namespace
}  // namespace ostrevane_host::session
