#include "platform/network_watch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/network_namespace.h"
#include "support/temp_dir.h"

namespace platform_network_watch_test {
namespace network_watch = platform::network_watch;
using network_watch::Poll;

bool run(const char* command) { return std::system(command) == 0; }

// Waits until the kernel's follow-ups of a link change (IPv6 link-local addresses and their
// routes) have been read: two quiet looks in a row, within a bounded time.
bool settle(network_watch::NetworkWatch& watch) {
  int quiet = 0;
  for (int i = 0; i < 100 && quiet < 2; ++i) {
    quiet = watch.poll() == Poll::Nothing ? quiet + 1 : 0;
    if (quiet < 2) ::usleep(20000);
  }
  return quiet == 2;
}

// The steps run in a child process that has a network namespace of its own, so that the
// test's interface changes touch nothing else; the child's status is the number of the step that
// went wrong (0: all held, 77: no namespace could be made).
int watch_in_namespace(const std::filesystem::path& dir) {
  if (!support::enter_network_namespace()) return 77;
  const auto resolver = dir / "resolv.conf";
  support::write_file(resolver, "nameserver 192.0.2.53\n");
  auto watch = network_watch::NetworkWatch::open({resolver});
  if (!watch) return 1;
  if (watch->poll() != Poll::Nothing) return 2;
  // A dummy interface; a kernel without that module gets a bridge, another link of software only.
  if (!run("{ ip link add homert0 type dummy 2>/dev/null || ip link add homert0 type bridge; } && "
           "ip link set homert0 up")) {
    return 3;
  }
  if (watch->poll() != Poll::Changed) return 4;
  if (!settle(*watch)) return 5;
  if (!run("ip address add 192.0.2.7/24 dev homert0")) return 6;
  if (watch->poll() != Poll::Changed) return 7;
  if (!settle(*watch)) return 8;

  support::write_file(dir / "unrelated", "x");  // another file of the directory
  if (watch->poll() != Poll::Nothing) return 9;
  support::write_file(dir / ".resolv.new", "nameserver 192.0.2.54\n");
  std::filesystem::rename(dir / ".resolv.new", resolver);  // replaced by rename
  if (watch->poll() != Poll::Changed) return 10;
  if (watch->poll() != Poll::Nothing) return 11;
  support::write_file(resolver, "nameserver 192.0.2.55\n");  // written in place
  if (watch->poll() != Poll::Changed) return 12;

  std::filesystem::remove_all(dir);  // the directory itself goes: the watch has ended
  if (watch->poll() != Poll::Stopped) return 13;
  if (watch->poll() != Poll::Stopped) return 14;
  return 0;
}

TEST(NetworkWatch, SeesAddressesLinksAndResolverFilesInANamespaceOfItsOwn) {
  support::TempDir dir;
  auto watched = dir.path() / "etc";
  std::filesystem::create_directory(watched);
  std::fflush(nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(watch_in_namespace(watched));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed";
}

TEST(NetworkWatch, OpenNamesWhatFailed) {
  support::TempDir dir;
  auto watch = network_watch::NetworkWatch::open({dir.path() / "missing" / "resolv.conf"});
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error(), "cannot open the network change watch: No such file or directory");
  support::write_file(dir.path() / "file", "");
  watch = network_watch::NetworkWatch::open({dir.path() / "file" / "resolv.conf"});
  ASSERT_FALSE(watch) << "a file where the directory is expected";
  EXPECT_EQ(watch.error(), "cannot open the network change watch: Not a directory");
}

// What the host's paths look like, in a namespace of its own: the source address the kernel picks
// for a destination follows the interfaces and routes, and the default routes are listed once
// they exist (status: the step that went wrong, 77 without a namespace).
int paths_in_namespace() {
  if (!support::enter_network_namespace()) return 77;
  if (!network_watch::default_routes().empty()) return 1;
  if (network_watch::route_source("203.0.113.9")) return 2;  // no route leads there
  if (!run("{ ip link add homert0 type dummy 2>/dev/null || ip link add homert0 type bridge; } && "
           "ip link set homert0 up && ip address add 192.0.2.7/24 dev homert0 && "
           "{ ip link add homert1 type dummy 2>/dev/null || ip link add homert1 type bridge; } && "
           "ip link set homert1 up && ip address add 198.51.100.7/24 dev homert1")) {
    return 3;
  }
  if (network_watch::route_source("192.0.2.50") != "192.0.2.7") return 4;
  if (network_watch::route_source("203.0.113.9")) return 5;
  if (!run("ip route add default via 198.51.100.1 dev homert1 metric 5")) return 6;
  if (network_watch::route_source("203.0.113.9") != "198.51.100.7") return 7;
  // The gateway as the table writes it: the address's four bytes in memory order, in hex.
  if (network_watch::default_routes() != std::vector<std::string>{"ipv4 homert1 016433C6 5"}) return 8;
  if (network_watch::route_source("no address") || network_watch::route_source("")) return 9;
  return 0;
}

TEST(NetworkPaths, SourcesAndDefaultRoutesFollowTheInterfacesInANamespaceOfItsOwn) {
  std::fflush(nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(paths_in_namespace());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed";
}

// The route tables' texts: only usable default routes count, with what says where they lead;
// the counters that move with traffic are left out.
TEST(NetworkPaths, DefaultRoutesAreReadFromBothTables) {
  const std::string v4 =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t010200C0\t0003\t0\t17\t0\t00000000\t0\t0\t0\n"
      "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "wlan0\t00000000\t0164A8C0\t0002\t0\t0\t600\t00000000\t0\t0\t0\n";  // down
  const std::string v6 =
      "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 00000100 "
      "00000001 00000000 00000001     eth0\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fd000000000000000000000000000001 00000400 "
      "00000009 00000042 00000003     eth0\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 ffffffff "
      "00000001 00000000 00200200       lo\n"
      "cut short\n";
  const std::vector<std::string> expected{"ipv4 eth0 010200C0 0", "ipv6 eth0 fd000000000000000000000000000001 00000400"};
  EXPECT_EQ(network_watch::parse_default_routes(v4, v6), expected);
  EXPECT_TRUE(network_watch::parse_default_routes("", "").empty());
}

}  // namespace platform_network_watch_test
