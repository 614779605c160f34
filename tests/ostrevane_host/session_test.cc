/*
 * Runs session_cleanup, the uninstall step, against real files in a temporary directory and a fake
 * platform. The fixture has the setup code make a host configuration and adds logs, DNS files and
 * leftovers; each test then varies the platform, the purge flag or the directory and checks what
 * is left. A refusal comes back as the returned error, while a firewall rule that could not be
 * removed is reported in a window and the call still succeeds.
 */
#include "ostrevane_host/session.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/result.h"
#include "ostrevane_host/admin_storage.h"
#include "ostrevane_host/setup.h"
#include "support/fake_lister.h"
#include "support/temp_dir.h"

namespace ostrevane_host::session {
namespace ostrevane_host_session_test {

namespace fs = std::filesystem;

// `installed` and `rule_failure` choose the answers, and `windows` keeps the error texts in order.
// A default instance has no service installed and lets the rule removal succeed.
class FakePlatform final : public CleanupPlatform {
 public:
  bool installed = false;
  std::optional<common::Error> rule_failure;
  std::vector<std::string> windows;
  common::Result<bool, common::Error> inspect_host_service() override { return installed; }
  common::Result<void, common::Error> remove_lan_rule() override {
    if (rule_failure) return std::unexpected(*rule_failure);
    return {};
  }
  common::Result<void, common::Error> show_error_window(const std::string& text) override {
    windows.push_back(text);
    return {};
  }
};

struct Uninstall : ::testing::Test {
  support::TempDir dir;
  fs::path conf = dir.path() / "conf";
  fs::path config = conf / "ostrevane-host.toml";
  FakePlatform platform;

  // Can run again over what an earlier run left: the configuration is loaded or created, existing
  // directories are accepted and the small files are written anew. The key file test relies on
  // this when it calls SetUp for each case after a purge.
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

// The call asks for a purge, yet the configuration must survive: the service check has to come
// before the first deletion.
TEST_F(Uninstall, RefusedBesideTheInstalledService) {
  platform.installed = true;
  EXPECT_EQ(session_cleanup(config, true, platform).error().full_text(),
            "Ostrevane runs for everyone on this computer as the systemd service ostrevane-host.service; remove it "
            "first with `systemctl disable --now ostrevane-host.service` and by deleting its unit file");
  EXPECT_TRUE(fs::exists(config));
}

TEST_F(Uninstall, PurgeRemovesOnlyTheHostsFiles) {
  support::write_file(conf / "notes.txt", "the owner's");
  fs::create_directory(dir.path() / "elsewhere");
  support::write_file(dir.path() / "elsewhere" / "keep", "x");
  // `logs` becomes a link to a directory outside `conf`, so a recursive delete that followed links
  // would take `elsewhere/keep` with it.
  fs::remove_all(conf / "logs");
  fs::create_directory_symlink(dir.path() / "elsewhere", conf / "logs");

  ASSERT_TRUE(session_cleanup(config, true, platform));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(conf)) left.push_back(e.path().filename().string());
  // Comparing the whole listing shows two things at once: the owner's file stays, and the
  // configuration, dns.toml and the `.dns-` and `.tmp-` leftovers are gone.
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "keep"));  // the link went, not its target
  EXPECT_TRUE(platform.windows.empty());

  // With the configuration gone, the path names no host configuration any more.
  fs::remove(conf / "notes.txt");
  EXPECT_FALSE(session_cleanup(config, true, platform));
  fs::remove(conf);
  EXPECT_TRUE(session_cleanup(config, true, platform));  // no directory: nothing to remove
}

TEST_F(Uninstall, TheKeyFileGoesOnlyWhenItIsAFileOfItsOwnInTheDirectory) {
  struct CwdGuard {
    fs::path before = fs::current_path();
    ~CwdGuard() { fs::current_path(before); }
  } cwd;
  const auto key = conf / "ostrevane-host.key";
  const std::string original = support::read_text(config);
  struct Case {
    const char* name;
    std::string identity_path;
    bool key_goes;
  };
  // Relative paths count from the working directory, which each case sets to `conf`; `.` and
  // `../conf` thus name the directory itself, where the owner's notes lie. The path with `/./`
  // does lead to the key but is not its plain spelling, so the key stays.
  const Case cases[] = {
      {"the directory itself", conf.string() + "/", false},
      {"dot", ".", false},
      {"dot-dot", "../conf", false},
      {"through a dot", conf.string() + "/./ostrevane-host.key", false},
      {"a link to the key", (conf / "key-link").string(), false},
      {"relative, in the directory", "ostrevane-host.key", true},
      {"absolute, in the directory", key.string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fs::current_path(conf);
    support::write_file(conf / "user-notes.txt", "the owner's");
    support::write_file(key, std::string(32, 'k'));
    // The link of the previous case may still be there, as it is not one of the host's files, and
    // create_symlink fails on an existing name.
    fs::remove(conf / "key-link");
    fs::create_symlink(key, conf / "key-link");
    std::string text = original;
    auto at = text.find("identity_path = ");
    text.replace(at, text.find('\n', at) - at, "identity_path = \"" + c.identity_path + "\"");
    support::write_file(config, text);

    ASSERT_TRUE(session_cleanup(config, true, platform));
    EXPECT_EQ(support::read_text(conf / "user-notes.txt"), "the owner's");
    EXPECT_EQ(fs::exists(key), !c.key_goes);
    EXPECT_FALSE(fs::exists(config));
    EXPECT_FALSE(fs::exists(conf / "administration"));
    fs::current_path(cwd.before);
  }
}

TEST_F(Uninstall, PurgeBesideNoHostConfigurationRemovesNothing) {
  support::write_file(conf / "notes.toml", "title = \"not a host\"\n");
  support::write_file(conf / "client.toml",
                      "identity_path = \"k.key\"\ninterface_name = \"vantorlink\"\nmode = \"client\"\nmtu = 1500\nroutes = []\n");
  // Each name goes with a fragment of the cause behind the common prefix: the file is absent, is
  // TOML of another kind, or belongs to a client. The intact ostrevane-host.toml beside them must
  // not let the purge go ahead.
  const std::pair<std::string, std::string> cases[] = {
      {"missing.toml", "No such file or directory (os error 2)"},
      {"notes.toml", "cannot parse"},
      {"client.toml", "existing configuration belongs to a VPN client"},
  };
  for (const auto& [name, cause] : cases) {
    SCOPED_TRACE(name);
    auto r = session_cleanup(conf / name, true, platform);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().full_text().starts_with((conf / name).string() +
                                                   " is not an Ostrevane host configuration; nothing was removed: "))
        << r.error().full_text();
    EXPECT_NE(r.error().full_text().find(cause), std::string::npos) << r.error().full_text();
    for (const char* kept : {"administration", "logs", "dns.toml", ".dns-1f", "ostrevane-host.toml"}) {
      EXPECT_TRUE(fs::exists(conf / kept)) << kept;
    }
  }
  EXPECT_TRUE(platform.windows.empty());
}

TEST_F(Uninstall, WithoutPurgeOrAfterARefusedRuleRemovalTheFilesStay) {
  ASSERT_TRUE(session_cleanup(config, false, platform));
  EXPECT_TRUE(fs::exists(config));
  // From here the rule removal fails, yet the call returns success; the failure shows in the
  // window text and in the files that stay.
  platform.rule_failure = common::Error("administrator approval was canceled or the firewall change failed");
  // The report is the sentence on standard error and the window, never also a log event (which a
  // console mode prints on standard output).
  common::log::install(*common::log::Filter::parse("trace"), {});
  auto capture = std::make_shared<common::log::CaptureSink>();
  common::log::add_sink(capture);
  ASSERT_TRUE(session_cleanup(config, true, platform));
  common::log::install(*common::log::Filter::parse("off"), {});
  // The part after `<<` is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(capture->records().empty()) << capture->records().front().message;
  EXPECT_TRUE(fs::exists(config));
  ASSERT_EQ(platform.windows.size(), 1u);
  EXPECT_EQ(platform.windows[0],
            "Ostrevane is being removed, but its cleanup did not finish: administrator approval was canceled or the "
            "firewall change failed. If you allowed administration on your home network, remove the firewall rule "
            "Ostrevane-Host-Administration-LAN (nftables) yourself.");
}

}  // namespace ostrevane_host_session_test
}  // namespace ostrevane_host::session
