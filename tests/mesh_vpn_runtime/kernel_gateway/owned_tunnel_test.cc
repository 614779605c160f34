// The owned tunnel adapter on a real TUN link in a network namespace of the system's list: the
// link the creation makes, the creation without the right, and a planted link of the same name.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "common/uuid.h"
#include "mesh_vpn/kernel_gateway/gateway.h"
#include "support/temp_dir.h"
#include "support/tun_rig.h"

namespace mesh_vpn::kernel_gateway {
namespace owned_tunnel_test {

constexpr const char* kGuid = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";
constexpr const char* kLink = "vtl0f1e2d3c4b5a";
const std::string kAdapter = std::string("Ostrevane-") + kGuid;

struct OwnedTunnelCreation : ::testing::Test {
  boost::asio::io_context io;
  std::optional<support::NamedNamespace> ns;
  support::TempDir dir;
  std::filesystem::path library;
  config::AppConfig config = config::AppConfig::default_config();

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    auto made = support::NamedNamespace::create("otun");
    if (!made) GTEST_SKIP() << made.error();
    ns.emplace(std::move(*made));
    // Readable by the unprivileged child too.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_exec);
    library = dir.path() / "wintun-0.14.1-x64.dll";
    std::ofstream(library) << "driver";
  }

  // The creation made by this thread inside the namespace.
  common::Result<OwnedTunnel, VpnError> create() {
    common::UniqueFd own(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    common::UniqueFd target(::open(("/run/netns/" + ns->name()).c_str(), O_RDONLY | O_CLOEXEC));
    if (!own || !target || ::setns(target.get(), CLONE_NEWNET) != 0) std::abort();
    auto created = KernelGateway::create_owned_tunnel(io.get_executor(), kAdapter, *common::uuid::parse(kGuid), config,
                                                      library);
    if (::setns(own.get(), CLONE_NEWNET) != 0) std::abort();  // the test thread would stay inside
    return created;
  }
  // The output of `command` run by the shell inside the namespace, its last newline cut.
  std::string in_namespace(const std::string& command) const {
    std::string line = "ip netns exec " + ns->name() + " sh -c '" + command + "' 2>&1";
    std::FILE* pipe = ::popen(line.c_str(), "r");
    std::string out;
    char chunk[256];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    ::pclose(pipe);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string link_fact(const std::string& file) const {
    return in_namespace("cat /sys/class/net/" + std::string(kLink) + "/" + file);
  }
};

// A new TUN link, up, with the configured MTU for IPv4 and IPv6, its alias the returned name and
// its index the returned index, joining UDP runs on writes; it goes with the device.
TEST_F(OwnedTunnelCreation, TheLinkIsAnUpTunWithTheMtuOfBothFamiliesAndTheAdapterNameAsAlias) {
  config.mtu = 1400;
  auto created = create();
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->name, kAdapter);
  EXPECT_EQ(link_fact("ifalias"), created->name);
  EXPECT_EQ(link_fact("ifindex"), std::to_string(created->interface_index));
  EXPECT_EQ(link_fact("mtu"), "1400");
  EXPECT_EQ(in_namespace("cat /proc/sys/net/ipv6/conf/" + std::string(kLink) + "/mtu"), "1400");
  EXPECT_EQ(in_namespace("ip -d link show " + std::string(kLink) + " | grep -c \"tun type tun\""), "1");
  const unsigned flags = std::stoul(link_fact("flags"), nullptr, 16);
  EXPECT_TRUE(flags & 0x1) << "up";
  EXPECT_EQ(created->device->interface_index(), created->interface_index);
  // Its writes join UDP runs on a kernel that knows UDP segmentation (this one does); its reads
  // stay plain packets, which is all the gateway's reads take.
  EXPECT_TRUE(created->device->joins_udp());
  EXPECT_FALSE(created->device->offloads());

  created->device.reset();
  EXPECT_EQ(in_namespace("test -e /sys/class/net/" + std::string(kLink) + " && echo present || echo gone"), "gone");
}

// Failures of the creation: no driver library, an MTU the link's IPv6 cannot carry. Each one
// leaves no link behind.
TEST_F(OwnedTunnelCreation, FailuresNameTheCreationAndLeaveNoLink) {
  struct Case {
    const char* name;
    std::uint16_t mtu;
    bool library_there;
    const char* contains;
  };
  const Case cases[] = {
      {"no driver library", 1500, false, "cannot find the TUN driver library"},
      {"an MTU below what IPv6 carries", 1200, true, "cannot set the IPv6 MTU of vtl0f1e2d3c4b5a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config.mtu = c.mtu;
    if (!c.library_there) std::filesystem::remove(library);
    auto created = create();
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind(), VpnError::Kind::Tun);
    const std::string& text = created.error().detail();
    EXPECT_TRUE(text.starts_with("cannot create owned Windows tunnel: ")) << text;
    EXPECT_TRUE(text.ends_with("; administrator permission is required")) << text;
    EXPECT_NE(text.find(c.contains), std::string::npos) << text;
    EXPECT_EQ(in_namespace("ls /sys/class/net | grep -c vtl"), "0");
    std::ofstream(library) << "driver";
  }
}

// A child that dropped to uid 65534 (and with it every capability) cannot create the link.
TEST_F(OwnedTunnelCreation, WithoutAdministratorRightsTheSystemsRefusalIsNamed) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    common::UniqueFd target(::open(("/run/netns/" + ns->name()).c_str(), O_RDONLY | O_CLOEXEC));
    if (!target || ::setns(target.get(), CLONE_NEWNET) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
        ::setuid(65534) != 0)
      ::_exit(3);
    boost::asio::io_context own;
    auto created = KernelGateway::create_owned_tunnel(own.get_executor(), kAdapter, *common::uuid::parse(kGuid), config,
                                                      library);
    const std::string text = created ? std::string("created") : created.error().detail();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char chunk[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The system's text between the two: the device's permission, or the creation's own refusal.
  EXPECT_TRUE(text.starts_with("cannot create owned Windows tunnel: ")) << text;
  EXPECT_TRUE(text.ends_with("; administrator permission is required")) << text;
  EXPECT_TRUE(text.find("Permission denied (os error 13)") != std::string::npos ||
              text.find("cannot create TUN interface vtl0f1e2d3c4b5a: Operation not permitted (os error 1)") !=
                  std::string::npos)
      << text;
  EXPECT_EQ(in_namespace("ls /sys/class/net | grep -c vtl"), "0");
}

// A persistent link of the adapter's link name, made beforehand for uid 1000, is refused: the
// start never carries its traffic over it, and the link stays exactly as it was.
TEST_F(OwnedTunnelCreation, APlantedLinkOfTheSameNameIsRefusedAndLeftAsItWas) {
  ASSERT_EQ(in_namespace("ip tuntap add dev " + std::string(kLink) + " mode tun user 1000 && echo made"), "made");
  const std::string before = link_fact("owner") + " " + link_fact("mtu") + " " + link_fact("flags") + " [" +
                             link_fact("ifalias") + "]";
  EXPECT_EQ(before, "1000 1500 0x1090 []");
  config.mtu = 1400;
  auto created = create();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().detail(),
            "cannot create owned Windows tunnel: cannot create TUN interface vtl0f1e2d3c4b5a: Device or resource busy "
            "(os error 16); administrator permission is required");
  EXPECT_EQ(link_fact("owner") + " " + link_fact("mtu") + " " + link_fact("flags") + " [" + link_fact("ifalias") + "]",
            before);
}

}  // namespace owned_tunnel_test
}  // namespace mesh_vpn::kernel_gateway
