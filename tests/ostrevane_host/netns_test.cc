// `init` inside a network namespace of its own: the namespace has only virtual interfaces, so
// no home connection can be chosen.
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "run_host.h"
#include "support/temp_dir.h"

namespace ostrevane_host_netns_test {

using ostrevane_host_test::run_host;

class Namespace {
 public:
  Namespace() : name_(fmt::format("ostrevane-host-test-{}", ::getpid())) {
    ok_ = std::system(fmt::format("ip netns add {} 2>/dev/null", name_).c_str()) == 0;
  }
  ~Namespace() {
    if (ok_) (void)std::system(fmt::format("ip netns del {} 2>/dev/null", name_).c_str());
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  bool run(const std::string& command) const {
    return std::system(fmt::format("ip netns exec {} {} >/dev/null 2>&1", name_, command).c_str()) == 0;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

TEST(HostInNetworkNamespace, VirtualInterfacesAreNoHomeConnection) {
  Namespace ns;
  if (!ns.ok()) GTEST_SKIP() << "ip netns is not permitted here";
  ASSERT_TRUE(ns.run("ip link set lo up"));
  ASSERT_TRUE(ns.run("ip link add veth-home type veth peer name veth-peer"));
  ASSERT_TRUE(ns.run("ip addr add 192.168.77.2/24 dev veth-home"));
  ASSERT_TRUE(ns.run("ip link set veth-home up"));
  ASSERT_TRUE(ns.run("ip link set veth-peer up"));

  support::TempDir dir;
  auto config = (dir.path() / "conf" / "ostrevane-host.toml").string();
  auto r = run_host({"init", "--config", config, "--dns-server", "192.168.77.1"}, {},
                    {}, "ip netns exec " + ns.name());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("No active physical home connection is available"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.starts_with("Ostrevane could not complete this action: ")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(config));
}

}  // namespace ostrevane_host_netns_test
