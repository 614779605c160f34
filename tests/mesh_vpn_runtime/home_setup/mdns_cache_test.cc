// The Home mDNS scope from the home-setup cache on the machine's real interfaces: two veths in a
// namespace of their own, shown to the lister as physical links through a stand-in
// /sys/class/net (without it the lister would take neither for a home connection).
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "mesh_vpn/home_setup/detection.h"
#include "mesh_vpn/home_setup/mdns_scope.h"
#include "mesh_vpn/home_setup/setup_cache.h"
#include "support/fake_lister.h"
#include "support/home_lan.h"
#include "support/temp_dir.h"
#include "support/tun_rig.h"

namespace mesh_vpn::home_setup::mdns_scope {
namespace mdns_scope_cache_test {

namespace fs = std::filesystem;
namespace net = platform::network_interfaces;

// The system's lister, counting its adapter listings; `edit` changes what a listing returns once
// `edit_from` listings have been made.
struct CountingLister final : net::InterfaceLister {
  explicit CountingLister(net::SystemPaths paths) : inner(std::move(paths)) {}
  net::SystemInterfaceLister inner;
  int listings = 0;
  std::optional<int> edit_from;
  std::function<void(std::vector<net::Adapter>&)> edit;
  common::Result<std::vector<net::Adapter>, common::Error> list_adapters() override {
    auto listed = inner.list_adapters();
    if (listed && edit_from && listings >= *edit_from) edit(*listed);
    ++listings;
    return listed;
  }
  common::Result<std::string, common::Error> default_interface() override { return inner.default_interface(); }
  common::Result<std::vector<net::Route>, common::Error> list_routes(std::size_t limit) override {
    return inner.list_routes(limit);
  }
};

common::Result<HomeMdnsScope, std::string> look(userspace_gateway::home_mdns::ScopeSource& source) {
  boost::asio::io_context io;
  std::optional<common::Result<HomeMdnsScope, std::string>> out;
  boost::asio::co_spawn(io, source(), [&](std::exception_ptr, common::Result<HomeMdnsScope, std::string> r) { out = std::move(r); });
  io.run();
  return std::move(*out);
}

// One veth end `name` shown as a physical Ethernet link below `sys`.
bool physical(const support::NamedNamespace& ns, const fs::path& sys, const std::string& name, const std::string& mac) {
  if (ns.run("ip link set " + name + " address " + mac) != 0) return false;
  fs::create_directories(sys / name / "device");
  // The index as the namespace sees it (`ip netns exec` mounts the namespace's own sysfs).
  if (ns.run("cat /sys/class/net/" + name + "/ifindex > " + (sys / name / "ifindex").string()) != 0) return false;
  support::write_file(sys / name / "address", mac + "\n");
  return true;
}

TEST(HomeMdnsScopeCache, ScopeOfTheHomeVethCachedUntilAChangeAndAnUnsignalledChangeFailsIt) {
  auto ns = support::NamedNamespace::create("mdns");
  if (!ns) GTEST_SKIP() << ns.error();
  support::TempDir dir;
  const auto sys = dir.path() / "sys-class-net";
  ASSERT_EQ(ns->run("ip link add h0 type veth peer name p0 && ip link add h1 type veth peer name p1 && "
                    "for l in h0 p0 h1 p1; do ip link set $l addrgenmode none && ip link set $l up; done && "
                    "ip address add 192.168.1.20/24 dev h0 && ip address add 192.168.1.10/24 dev h0 && "
                    "ip -6 address add fe80::1:20/64 dev h0 nodad && ip address add 10.20.0.5/24 dev h1"),
            0);
  ASSERT_TRUE(physical(*ns, sys, "h0", "02:11:22:33:44:55"));
  ASSERT_TRUE(physical(*ns, sys, "h1", "02:11:22:33:44:66"));
  support::write_file(dir.path() / "resolv.conf", "nameserver 192.168.1.1\n");
  support::InNamespace inside(ns->name());
  ASSERT_TRUE(inside.entered());

  auto lister = std::make_shared<CountingLister>(net::SystemPaths{
      .sys_class_net = sys, .resolved_links = dir.path() / "none", .resolv_conf = dir.path() / "resolv.conf"});
  auto policy = select_home_connection("Ostrevane Home", std::string("h0"), {}, false, *lister);
  ASSERT_TRUE(policy) << policy.error().text() << " (are the veths physical?)";
  auto cache = std::make_shared<SetupCache>();
  cache->resolver_files = {dir.path() / "resolv.conf"};
  auto source = current_scope(nullptr, lister, *policy, cache);

  auto scope = look(source);
  ASSERT_TRUE(scope) << scope.error();
  ASSERT_TRUE(scope->ipv4);
  EXPECT_EQ(*scope->ipv4, (std::array<std::uint8_t, 4>{192, 168, 1, 10}));
  ASSERT_TRUE(scope->ipv6);
  EXPECT_EQ(scope->ipv6->address, support::raw_address("fe80::1:20").bytes);
  EXPECT_EQ(std::to_string(scope->ipv6->scope_id) + "\n", support::read_text(sys / "h0" / "ifindex"));

  const int listed = lister->listings;
  EXPECT_EQ(look(source), scope) << "repeat";
  EXPECT_EQ(lister->listings, listed) << "a repeat enumerates nothing";

  ASSERT_EQ(ns->run("ip address add 192.168.1.5/24 dev h0"), 0);
  auto changed = look(source);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_GT(lister->listings, listed) << "the change emptied the cache";
  EXPECT_EQ(*changed->ipv4, (std::array<std::uint8_t, 4>{192, 168, 1, 5}));

  // h1 takes a new address the watch has not reported yet: the inventory (taken after a change of
  // h0) still has the old one when the discovery lists the links.
  lister->edit_from = lister->listings + 1;
  lister->edit = [](std::vector<net::Adapter>& adapters) {
    for (auto& a : adapters)
      if (a.name == "h1") a.addresses = {{support::raw_address("10.20.0.6"), 24}};
  };
  ASSERT_EQ(ns->run("ip address del 192.168.1.5/24 dev h0"), 0);
  auto unsignalled = look(source);
  ASSERT_FALSE(unsignalled);
  EXPECT_EQ(unsignalled.error(), HomeSetupError(HomeSetupError::Kind::NetworksChanged).text());
}

}  // namespace mdns_scope_cache_test
}  // namespace mesh_vpn::home_setup::mdns_scope
