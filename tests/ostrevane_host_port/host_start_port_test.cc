/*
 * Prepares a host start four times over one temporary directory, each outcome depending on what
 * the previous steps left behind. The first result holds the administration port, so the second is
 * refused; once it is released, a malformed DNS file fails the third, and the fourth shows that
 * the port is free again and the launcher key unchanged.
 */
#include "ostrevane_host/host_start.h"

#include <gtest/gtest.h>

#include "support/fake_lister.h"
#include "support/temp_dir.h"

namespace ostrevane_host::host_start {
namespace {

namespace fs = std::filesystem;

struct HostStart : ::testing::Test {
  support::TempDir dir;
  support::FakeLister lister = support::home_lister();
  // Every request names the same configuration path, so files written by one start are found by
  // the next.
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
  EXPECT_EQ(first->configuration.host_forwarding, mesh_vpn::config::HostForwarding::Userspace);
  auto key = support::read_file(dir.path() / "conf" / "administration" / "launcher-key");
  EXPECT_EQ(key.size(), 32u);

  auto second = prepare_host_start(request(), lister);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().port_owned, 58443);
  EXPECT_EQ(second.error().error.full_text(), "another program already uses the Ostrevane administration port 127.0.0.1:58443");
  // Assigning an error destroys the held start and its listener; otherwise the next call would
  // meet the occupied port.
  first = std::unexpected(StartError{common::Error("released"), std::nullopt});

  // A failure after the bind (a malformed dns.toml) closes the listener again.
  support::write_file(dir.path() / "conf" / "dns.toml", "servers = []\n");
  auto malformed = prepare_host_start(request(), lister);
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().error.full_text().starts_with("saved DNS settings are malformed"));
  fs::remove(dir.path() / "conf" / "dns.toml");
  auto again = prepare_host_start(request(), lister);
  ASSERT_TRUE(again) << again.error().error.full_text();
  // The key is kept across starts, not generated anew.
  EXPECT_EQ(support::read_file(dir.path() / "conf" / "administration" / "launcher-key"), key);
}

}  // namespace
}  // namespace ostrevane_host::host_start
