// The small Home checks: the network watch slot, the setup watch and the start failure of
// Windows network management, the mDNS "local" label, the resolver order and
// the environment-change event, the comparison of two Home environments and the overlap that
// sends a session to run without Home routes.
#include <algorithm>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "common/log.h"
#include "mesh_vpn/home_setup/home_network.h"
#include "mesh_vpn/home_setup/inventory.h"
#include "mesh_vpn/kernel_gateway/windows/network.h"
#include "mesh_vpn/native_home/session.h"
#include "mesh_vpn/native_home/windows/watch.h"
#include "mesh_vpn/userspace_gateway/mdns.h"
#include "support/temp_dir.h"

namespace native_home_small_checks_test {
namespace watch = mesh_vpn::native_home::windows::watch;
using mesh_vpn::VpnError;

TEST(NetworkWatchSlot, OpensWhenEmptyAndReopensAfterTheWatchStopped) {
  support::TempDir dir;
  const auto etc = dir.path() / "etc";
  std::filesystem::create_directory(etc);
  const std::vector<std::filesystem::path> files{etc / "resolv.conf"};

  watch::WatchSlot slot;
  EXPECT_TRUE(watch::reopen_network_watch(slot, files)) << "an empty slot always asks for a look";
  ASSERT_TRUE(slot);
  EXPECT_FALSE(watch::reopen_network_watch(slot, files));
  support::write_file(files[0], "nameserver 192.0.2.1\n");
  EXPECT_TRUE(watch::reopen_network_watch(slot, files));
  EXPECT_TRUE(slot) << "a change keeps the watch";
  EXPECT_FALSE(watch::reopen_network_watch(slot, files));

  std::filesystem::remove_all(etc);  // the watch stops
  EXPECT_TRUE(watch::reopen_network_watch(slot, files));
  EXPECT_FALSE(slot);
  EXPECT_TRUE(watch::reopen_network_watch(slot, files)) << "cannot open: still a look, the slot stays empty";
  EXPECT_FALSE(slot);
  std::filesystem::create_directory(etc);
  EXPECT_TRUE(watch::reopen_network_watch(slot, files));
  EXPECT_TRUE(slot);
  EXPECT_FALSE(watch::reopen_network_watch(slot, files));
}

TEST(NetworkWatchSlot, PollNamesAStoppedWatch) {
  support::TempDir dir;
  auto opened = watch::open_network_watch({dir.path() / "resolv.conf"});
  ASSERT_TRUE(opened);
  EXPECT_EQ(watch::poll_network_watch(*opened).outcome, watch::PollOutcome::Nothing);
  std::filesystem::remove_all(dir.path());
  auto polled = watch::poll_network_watch(*opened);
  EXPECT_EQ(polled.outcome, watch::PollOutcome::Failed);
  EXPECT_EQ(polled.failure, "Home DNS configuration watch stopped");
}

TEST(SmallHomeChecks, SetupWatchAndManagementStartFailures) {
  support::TempDir dir;
  auto opened = mesh_vpn::home_setup::home_network::open_setup_watch({dir.path() / "missing" / "resolv.conf"});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), VpnError::Kind::Config);
  EXPECT_EQ(opened.error().text(),
            "configuration error: Home network setup failed: cannot open the network change watch: No such file or "
            "directory");
  EXPECT_TRUE(mesh_vpn::home_setup::home_network::open_setup_watch({dir.path() / "resolv.conf"}));

  auto failed = mesh_vpn::kernel_gateway::windows::network::start_error(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(failed.kind(), VpnError::Kind::KernelForwarding);
  EXPECT_NE(failed.text().find("Windows native host forwarding is unavailable: cannot start Windows network "
                                    "management: No such file or directory"),
            std::string::npos)
      << failed.text();
}

TEST(SmallHomeChecks, LocalLabelInAnyCase) {
  auto label = [](std::string_view text) {
    std::array<std::uint8_t, 5> bytes{};
    std::copy(text.begin(), text.end(), bytes.begin());
    return mesh_vpn::userspace_gateway::mdns::is_local_label(bytes);
  };
  for (auto text : {"local", "LOCAL", "LoCaL", "locaL"}) EXPECT_TRUE(label(text)) << text;
  // Other letters, and bytes that equal a letter of "local" only when the high bit or bit 6 is dropped.
  for (auto text : {"locak", "lokal", "\xccOCAL", "loca\x0c", "LOCA\xcc"}) EXPECT_FALSE(label(text)) << text;
}

TEST(SmallHomeChecks, ResolverOrder) {
  using mesh_vpn::home_setup::HomeResolverRecord;
  auto entry = [](const char* address, std::uint16_t port = 53, const char* name = "eth0") {
    auto ip = boost::asio::ip::make_address(address);
    return HomeResolverRecord{name, {ip, port}, ip.is_loopback()};
  };
  std::vector<HomeResolverRecord> resolvers{entry("192.168.1.1"),     entry("::1"),        entry("10.0.0.1"),
                                            entry("127.0.0.1"),       entry("fd00::1"),    entry("10.0.0.1", 52),
                                            entry("10.0.0.1", 53, "wlan0"), entry("fe80::1%1"), entry("fe80::1%2")};
  std::stable_sort(resolvers.begin(), resolvers.end(), mesh_vpn::home_setup::resolver_before);
  std::vector<std::string> order;
  for (const auto& r : resolvers) order.push_back(r.address.to_string() + " " + *r.interface_name);
  EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.1:52 eth0", "10.0.0.1:53 eth0", "10.0.0.1:53 wlan0",
                                             "192.168.1.1:53 eth0", "[fd00::1]:53 eth0", "[fe80::1%1]:53 eth0",
                                             "[fe80::1%2]:53 eth0", "127.0.0.1:53 eth0", "[::1]:53 eth0"}));
}

TEST(SmallHomeChecks, EnvironmentChangeEvent) {
  auto capture = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("info"), {});
  common::log::add_sink(capture);
  mesh_vpn::native_home::session::log_environment_change({.networks = {{2, 0}}, .dns_servers = std::nullopt});
  common::log::remove_sink(capture);
  auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, common::log::Level::Info);
  EXPECT_EQ(records[0].target, "mesh_vpn::native_home::session");
  EXPECT_EQ(records[0].message, "Home environment fingerprint changed while running without Home routes; readmitting");
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : records[0].fields) fields.emplace_back(f.name, f.value);
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"networks_changed", "true"},
                                                                      {"networks_added", "2"},
                                                                      {"networks_removed", "0"},
                                                                      {"dns_servers_changed", "false"},
                                                                      {"dns_servers_added", "0"},
                                                                      {"dns_servers_removed", "0"}}));
}


namespace session = mesh_vpn::native_home::session;
using Environment = mesh_vpn::native_home::windows::HomeEnvironmentInventory;

common::ip_network::IpNetwork net(const char* text) { return *common::ip_network::parse_network(text); }
common::ip_network::IpAddress addr(const char* text) { return *common::ip_network::parse_address(text); }

TEST(SmallHomeChecks, EnvironmentComparison) {
  const Environment held{{net("192.168.1.0/24"), net("fd00:1::/64")}, {addr("192.168.1.1")}};
  using Change = std::optional<session::EnvironmentChange>;
  struct Case {
    const char* name;
    Environment now;
    Change change;
  } cases[] = {
      {"the same", held, std::nullopt},
      {"the networks reordered", {{net("fd00:1::/64"), net("192.168.1.0/24")}, {addr("192.168.1.1")}},
       session::EnvironmentChange{.networks = session::CountChange{0, 0}, .dns_servers = std::nullopt}},
      {"one DNS server added", {held.networks, {addr("192.168.1.1"), addr("192.168.1.2")}},
       session::EnvironmentChange{.networks = std::nullopt, .dns_servers = session::CountChange{1, 0}}},
      {"a network replaced, the servers gone", {{net("192.168.1.0/24"), net("10.1.0.0/16")}, {}},
       session::EnvironmentChange{.networks = session::CountChange{1, 1}, .dns_servers = session::CountChange{0, 1}}},
      {"the same address with another prefix", {{net("192.168.1.0/25"), net("fd00:1::/64")}, {addr("192.168.1.1")}},
       session::EnvironmentChange{.networks = session::CountChange{1, 1}, .dns_servers = std::nullopt}},
  };
  for (const auto& c : cases) {
    auto compared = session::compare_environment(held, c.now);
    ASSERT_TRUE(compared) << c.name;
    EXPECT_EQ(*compared, c.change) << c.name;
  }

  auto capture = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("info"), {});
  common::log::add_sink(capture);
  auto failed = session::compare_environment(held, std::unexpected(VpnError::state("the lister is gone")));
  common::log::remove_sink(capture);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), VpnError::Kind::HomeReadmissionRequired);
  auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, common::log::Level::Warn);
  EXPECT_EQ(records[0].message, "Home environment could not be re-inspected; readmitting");
  EXPECT_EQ(*records[0].field("error"), "service state error: the lister is gone");
}

// Only a Home route over a current network sends the session to run without Home routes; a
// policy the check refuses for another reason is the helper's to judge.
TEST(SmallHomeChecks, HomeRouteOverlapOnly) {
  mesh_vpn::AdmittedHomePolicy home_only{.routes = {net("192.168.77.0/24")},
                                         .home_networks = {},
                                         .virtual_dns = {},
                                         .generation = 1,
                                         .mode = mesh_vpn::config::HomeConnectionMode::HomeOnly,
                                         .dns_kind = mesh_vpn::HomeDnsPolicy::CurrentNetwork};
  auto internet = home_only;
  internet.mode = mesh_vpn::config::HomeConnectionMode::HomeInternet;
  const std::vector<common::ip_network::IpAddress> relay{addr("192.168.77.5")};
  struct Case {
    const char* name;
    const mesh_vpn::AdmittedHomePolicy* policy;
    Environment environment;
    std::vector<common::ip_network::IpAddress> endpoints;
    bool overlap;
  } cases[] = {
      {"on the home network", &home_only, {{net("192.168.77.0/25")}, {}}, {}, true},
      {"elsewhere", &home_only, {{net("192.168.1.0/24")}, {}}, {}, false},
      {"Home internet on the home network", &internet, {{net("192.168.77.0/24")}, {}}, {}, false},
      {"a current network in the tunnel space", &home_only, {{net("10.77.0.0/24")}, {}}, {}, false},
      {"a Home route over a relay", &home_only, {{net("192.168.1.0/24")}, {}}, relay, false},
      {"a DNS server under a Home route", &home_only, {{net("192.168.1.0/24")}, {addr("192.168.77.1")}}, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session::home_route_overlap_only(*c.policy, c.environment, c.endpoints), c.overlap) << c.name;
  }
}

}  // namespace native_home_small_checks_test
