// The host start preparation; its first test binds the fixed administration port.
#include "ostrevane_host/host_start.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/result.h"
#include "common/uuid.h"
#include "mesh_vpn/storage/account_binding.h"
#include "mesh_vpn/storage/identity.h"
#include "ostrevane_host/host_name.h"
#include "support/fake_lister.h"
#include "support/temp_dir.h"

namespace ostrevane_host::host_start {
namespace ostrevane_host_port_host_start_test {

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

TEST_F(HostStart, BindsTheAdministrationPortOnceAndFreesItOnFailure) {
  auto first = prepare_host_start(request(), lister);
  ASSERT_TRUE(first) << first.error().error.full_text();
  EXPECT_EQ(first->home_state_directory, dir.path() / "conf" / "administration");
  EXPECT_EQ(first->administration_start.administration_settings, admin_storage::Configuration{});
  EXPECT_TRUE(first->administration_start.listener);
  EXPECT_EQ(first->configuration->host_forwarding, mesh_vpn::config::HostForwarding::Userspace);
  auto key = support::read_file(dir.path() / "conf" / "administration" / "launcher-key");
  EXPECT_EQ(key.size(), 32u);

  auto second = prepare_host_start(request(), lister);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().port_owned, 58443);
  EXPECT_EQ(fmt::format("{}", second.error()),
            "another program already uses the Ostrevane administration port 127.0.0.1:58443");
  first = std::unexpected(StartError{common::Error("released"), std::nullopt});

  // A failure after the bind (a malformed dns.toml) closes the listener again.
  support::write_file(dir.path() / "conf" / "dns.toml", "servers = []\n");
  auto malformed = prepare_host_start(request(), lister);
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().error.full_text().starts_with("saved DNS settings are malformed"));
  fs::remove(dir.path() / "conf" / "dns.toml");
  auto again = prepare_host_start(request(), lister);
  ASSERT_TRUE(again) << again.error().error.full_text();
  EXPECT_EQ(support::read_file(dir.path() / "conf" / "administration" / "launcher-key"), key);
}

// The start validates the configuration with dns.toml laid over it: a saved setting that makes
// the result invalid fails the start with the configuration error's text, after the
// configuration file was written back without it. A start option that the file cannot hold is
// refused before the key or the file is written.
TEST_F(HostStart, SavedSettingsAreValidatedWithTheConfiguration) {
  auto bad_option = request();
  bad_option.dns_servers = {*common::ip_network::parse_address("0.0.0.0")};
  EXPECT_EQ(prepare_host_start(bad_option, lister).error().error.full_text(),
            "configuration error: invalid or duplicate DNS server override");
  EXPECT_FALSE(fs::exists(dir.path() / "conf" / "ostrevane-host.toml"));
  EXPECT_FALSE(fs::exists(dir.path() / "conf" / "ostrevane-host.key"));

  support::write_file(dir.path() / "conf" / "dns.toml", "dns_servers = [\"0.0.0.0\"]\n");
  auto refused = prepare_host_start(request(), lister);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.full_text(), "configuration error: invalid or duplicate DNS server override");
  EXPECT_FALSE(refused.error().port_owned);
  EXPECT_TRUE(fs::exists(dir.path() / "conf" / "ostrevane-host.toml"));

  support::write_file(dir.path() / "conf" / "dns.toml", "dns_servers = [\"192.168.1.53\"]\nhost_name = \"Barn\"\n");
  auto started = prepare_host_start(request(), lister);
  ASSERT_TRUE(started) << started.error().error.full_text();
  EXPECT_EQ(host_name::current_display_name(*started->configuration), "Barn");
}

TEST_F(HostStart, PathFailuresComeBeforeTheBindAndTheSetupAccountOnlyWarns) {
  auto empty = request();
  empty.configuration_path.clear();
  EXPECT_EQ(prepare_host_start(empty, lister).error().error.full_text(),
            "cannot resolve the host configuration path: cannot make an empty path absolute");
  auto root = request();
  root.configuration_path = "/";
  EXPECT_EQ(prepare_host_start(root, lister).error().error.full_text(), "host configuration directory missing");

  // An unreadable setup account is a warning: the start goes on without a setup user.
  auto unreadable = request();
  unreadable.read_setup_account = [] {
    return common::Result<std::optional<std::string>, common::Error>(std::unexpected(common::Error("cannot read the Ostrevane setup user")));
  };
  {
    auto started = prepare_host_start(unreadable, lister);
    ASSERT_TRUE(started) << started.error().error.full_text();
    EXPECT_FALSE(started->administration_start.launcher_state->setup_user);
  }

  // A damaged launcher key fails the start and is kept as it is.
  support::write_file(dir.path() / "conf" / "administration" / "launcher-key", std::string(31, 'k'));
  EXPECT_EQ(prepare_host_start(request(), lister).error().error.full_text(), "the Ostrevane launcher key is damaged");
  EXPECT_EQ(support::read_text(dir.path() / "conf" / "administration" / "launcher-key"), std::string(31, 'k'));
}

// Linking saves only the account binding: the next start runs with its link, in place of the
// configuration file's (none here); a binding for another host's key stops the start.
TEST_F(HostStart, TheSavedAccountBindingIsTheLinkTheHostStartsWith) {
  const auto admin = dir.path() / "conf" / "administration";
  mesh_vpn::config::AppConfig linked;
  {
    auto unlinked = prepare_host_start(request(), lister);
    ASSERT_TRUE(unlinked) << unlinked.error().error.full_text();
    EXPECT_FALSE(unlinked->configuration->ostrevane);
    linked = *unlinked->configuration;
  }
  linked.ostrevane = mesh_vpn::config::OstrevaneHostConfig{*common::uuid::parse("1b4e28ba-2fa1-4d2e-883f-0016d3cca427"),
                                                           "<script>alert(1)</script>"};
  ASSERT_TRUE(mesh_vpn::storage::account_binding::write(admin, linked));
  {
    auto started = prepare_host_start(request(), lister);
    ASSERT_TRUE(started) << started.error().error.full_text();
    ASSERT_TRUE(started->configuration->ostrevane);
    EXPECT_EQ(*started->configuration->ostrevane, *linked.ostrevane);
  }

  auto other = linked;
  other.identity_path = dir.path() / "other.key";
  ASSERT_TRUE(mesh_vpn::storage::identity::create_key_file(other.identity_path));
  ASSERT_TRUE(mesh_vpn::storage::account_binding::write(admin, other));
  auto refused = prepare_host_start(request(), lister);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.full_text(), "service state error: account binding belongs to another host");
}

}  // namespace ostrevane_host_port_host_start_test
}  // namespace ostrevane_host::host_start
